#pragma once
// The eight pages of the settings window. Each page renders its page model's view
// and forwards the user's actions to the model's intents; it redraws whenever the
// settings store announces a change. A redraw fires no intent (signals are blocked
// while widgets are set) and reuses its rows, so a field being typed in keeps focus.
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "app/audio_page_model.h"
#include "app/cloud_ai_page_model.h"
#include "app/dictionary_page_model.h"
#include "app/general_page_model.h"
#include "app/models_page_model.h"
#include "app/privacy_page_model.h"
#include "app/settings_store.h"
#include "history/history_page_model.h"
#include "history/insights_page_model.h"
#include "ui/settings_controls.h"

class QVBoxLayout;
class QHBoxLayout;

namespace vocalet {

class HotkeyManager;
class ModelManager;
class Pasteboard;
class SecureStateStore;
class UrlOpener;

namespace ui {

// What the pages need beyond the settings store.
struct SettingsPageServices {
    SecureStateStore* secureStore = nullptr;
    HotkeyManager* hotkeys = nullptr;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<Pasteboard> pasteboard;
    const ModelManager* models = nullptr;
    PrivacyHooks privacy;
    std::filesystem::path defaultConfigDirectory;
    std::filesystem::path configDirectory;
};

// A page: built when chosen, dropped when another is chosen.
class SettingsPageWidget : public QWidget {
public:
    explicit SettingsPageWidget(SettingsStore& store, QWidget* parent = nullptr);
    // Redraws from the store.
    virtual void sync() = 0;
    // The page is left or the window hidden.
    virtual void pageLeft() {}
    // The window became active or inactive.
    virtual void windowActiveChanged(bool) {}
    // While true the window swallows Escape and modifier keys.
    virtual bool capturingKeys() const { return false; }
    // A key event of the window (its X key code) while capturing; true when the page took it.
    virtual bool captureWindowKey(quint32 nativeScanCode, bool down, bool repeat) {
        (void)nativeScanCode;
        (void)down;
        (void)repeat;
        return false;
    }

protected:
    // Starts redrawing on every change of the store (call at the end of the constructor).
    void observeStore();
    QVBoxLayout* column() const { return column_; }
    SettingsStore& store_;

private:
    QVBoxLayout* column_;
    SettingsStore::Subscription subscription_;
};

class GeneralPage final : public SettingsPageWidget {
public:
    GeneralPage(SettingsStore& store, HotkeyManager* hotkeys, QWidget* parent = nullptr);
    void sync() override;
    void pageLeft() override { model_.pageLeft(); }
    void windowActiveChanged(bool active) override { model_.setWindowActive(active); }
    bool capturingKeys() const override { return store_.isRecordingHotkey(); }
    bool captureWindowKey(quint32 nativeScanCode, bool down, bool repeat) override;
    GeneralPageModel& model() { return model_; }

private:
    GeneralPageModel model_;
    SettingToggleRow *launch_, *sounds_, *clipboard_, *autoDelete_, *fillers_, *contextAware_, *grammar_, *singlePass_;
    TextButton *keyboardTab_, *deviceTab_, *captureButton_, *assignButton_;
    QLabel *captureCaption_, *deviceName_, *deviceDetail_;
    QWidget *keyboardBlock_, *devicePanel_, *retentionPanel_;
    QComboBox *retention_, *spelling_;
};

class AudioPage final : public SettingsPageWidget {
public:
    explicit AudioPage(SettingsStore& store, QWidget* parent = nullptr);
    void sync() override;

private:
    AudioPageModel model_;
    ElidingPopup* microphones_;
    QLabel* microphoneNotice_;
    SettingToggleRow *peak_, *trimming_, *ducking_;
};

class ModelsPage final : public SettingsPageWidget {
public:
    ModelsPage(SettingsStore& store, const ModelManager* models, QWidget* parent = nullptr);
    void sync() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct InstalledWidgets {
        Panel* panel;
        QLabel *name, *detail, *damage, *badge;
    };
    struct RemoteWidgets {
        Panel* panel;
        QLabel *name, *subtitle, *percent;
        TextButton* download;
        QProgressBar* bar;
    };
    InstalledWidgets& installedRow(const std::string& name);
    RemoteWidgets& remoteRow(const ModelInfo& model);

    ModelsPageModel model_;
    QVBoxLayout *installedList_, *availableList_;
    QLabel* emptyNote_;
    QWidget* availableSection_;
    std::map<std::string, InstalledWidgets> installed_;
    std::map<std::string, RemoteWidgets> remote_;
};

class DictionaryPage final : public SettingsPageWidget {
public:
    explicit DictionaryPage(SettingsStore& store, QWidget* parent = nullptr);
    void sync() override;
    void pageLeft() override { model_.pageLeft(); }

private:
    struct Row {
        Panel* panel;
        FieldBox *from, *to;
    };
    DictionaryPageModel model_;
    QLabel* saveNotice_;
    QVBoxLayout* rows_;
    std::vector<Row> widgets_;
};

class CloudAIPage final : public SettingsPageWidget {
public:
    CloudAIPage(SettingsStore& store, SecureStateStore* secureStore, std::shared_ptr<UrlOpener> opener,
                QWidget* parent = nullptr);
    void sync() override;
    CloudAIPageModel& model() { return model_; }

private:
    void syncModelSection(const CloudAIPageModel::View& v);

    CloudAIPageModel model_;
    std::shared_ptr<UrlOpener> opener_;
    SettingToggleRow *enable_, *emoji_;
    QWidget* details_;
    QComboBox* provider_;
    QLabel *keyLink_, *keyHint_, *keyNotice_;
    FieldBox* keyField_;
    SymbolButton* eye_;
    QWidget* baseURLBox_;
    FieldBox* baseURL_;
    QWidget *cardsBox_, *customBox_;
    QVBoxLayout* cards_;
    std::vector<QPointer<QWidget>> cardWidgets_;
    std::string cardsKey_;
    Panel* costBox_;
    QLabel *costTitle_, *footnote_;
    QLabel* presetLabels_[3][3];
    FieldBox *modelIDField_, *customModelField_;
    QWidget* statusSection_;
    QLabel *statusDot_, *statusText_;
};

class HistoryPage final : public SettingsPageWidget {
public:
    HistoryPage(SettingsStore& store, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent = nullptr);
    void sync() override;
    HistoryPageModel& model() { return *model_; }

private:
    class Row;
    Row* rowFor(const std::string& id);

    std::unique_ptr<HistoryPageModel> model_;
    std::shared_ptr<Pasteboard> pasteboard_;
    PageHeader* header_;
    QWidget* summary_;
    QLabel* summaryText_;
    QLabel* saveNotice_;
    FieldBox* search_;
    SymbolButton* clear_;
    QVBoxLayout* list_;
    QWidget* empty_;
    QLabel* emptyText_;
    std::map<std::string, Row*> rows_;
    const RecordingStore* boundTo_ = nullptr;
};

class InsightsPage final : public SettingsPageWidget {
public:
    explicit InsightsPage(SettingsStore& store, QWidget* parent = nullptr);
    void sync() override;

private:
    QWidget* content_ = nullptr;
    QVBoxLayout* host_;
};

class PrivacyPage final : public SettingsPageWidget {
public:
    PrivacyPage(SettingsStore& store, const SettingsPageServices& services, QWidget* parent = nullptr);
    void sync() override;

private:
    PrivacyPageModel model_;
    SettingToggleRow *crash_, *analytics_;
};

}  // namespace ui
}  // namespace vocalet
