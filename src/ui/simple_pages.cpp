// The Audio, Models, Dictionary and Privacy pages.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/url_opener.h"
#include "ui/settings_pages.h"

#include <QTimer>

namespace vocalet::ui {

namespace {

// The gap follows the row, including the last one of a section. The caller keeps the returned row
// to connect its toggle and to set its value in sync().
SettingToggleRow* addToggle(SettingSection* section, const char* label, const char* desc) {
    auto* row = new SettingToggleRow(label, desc, section);
    section->addRow(row);
    section->addRow(gap(6, section));
    return row;
}

}  // namespace

// ---- Audio

AudioPage::AudioPage(SettingsStore& store, QWidget* parent) : SettingsPageWidget(store, parent), model_(store) {
    auto* col = column();
    col->addWidget(new PageHeader("Audio", "Input device and enhancement settings", this));
    auto* input = new SettingSection("Input", this);
    auto* panel = new Panel(input);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 12, 12, 12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(makeLabel("Microphone", 13, grey(221), panel));
    texts->addWidget(makeLabel("Audio input device for recording", 11, grey(102), panel));
    row->addLayout(texts);
    row->addStretch(1);
    microphones_ = makePopup(200, panel);
    row->addWidget(microphones_);
    input->addRow(panel);
    // The chosen microphone is not connected: what recording uses instead.
    microphoneNotice_ = makeLabel("", 11, orange(), input);
    microphoneNotice_->setWordWrap(true);
    microphoneNotice_->setObjectName("microphoneNotice");
    microphoneNotice_->setContentsMargins(0, 6, 0, 0);
    microphoneNotice_->hide();
    input->addRow(microphoneNotice_);
    col->addWidget(input);
    // activated is emitted for a choice made by the user, not for setCurrentIndex(), so a refresh
    // in sync() is not taken for a new choice. The argument is the item's position, which matches
    // the order of the view's microphone list.
    connect(microphones_, &QComboBox::activated, this, [this](int i) { model_.chooseMicrophone(i); });

    auto* enh = new SettingSection("Enhancements", this);
    peak_ = addToggle(enh, "Peak normalization", "Boost quiet speech to full dynamic range");
    trimming_ = addToggle(enh, "Silence trimming", "Cut dead air from start and end of recordings");
    ducking_ = addToggle(enh, "Audio ducking", "Lower system volume during recording to prevent bleed-through");
    connect(peak_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setPeakNormalization(on); });
    connect(trimming_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setSilenceTrimming(on); });
    connect(ducking_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setAudioDucking(on); });
    col->addWidget(enh);
    col->addStretch(1);
    // Comes last because it runs sync(), which touches the widgets built above.
    observeStore();
}

void AudioPage::sync() {
    const auto v = model_.view();
    // Rebuilding the list and setting the index would otherwise emit change signals from the combo
    // box.
    QSignalBlocker block(microphones_);
    // The listed microphones, then the chosen one while it is not connected (choosing
    // that item changes nothing).
    std::vector<std::pair<QString, QString>> items;
    for (const auto& m : v.microphones) items.emplace_back(qs(m.name), qs(m.id));
    if (v.missingMicrophone) items.emplace_back(qs(*v.missingMicrophone), QString());
    // The list is rebuilt only when an id, a name or the count differs. This runs on each store
    // change, also for unrelated settings, and clear() would pull the items from under an open
    // popup. The count is compared first so that the loop can't index past the end of items.
    bool same = microphones_->count() == static_cast<int>(items.size());
    for (int i = 0; same && i < microphones_->count(); ++i)
        same = microphones_->itemData(i).toString() == items[static_cast<size_t>(i)].second &&
               microphones_->itemText(i) == items[static_cast<size_t>(i)].first;
    if (!same) {
        microphones_->clear();
        for (const auto& [name, id] : items) microphones_->addItem(name, id);
    }
    // The missing microphone was appended after the connected ones, so its position equals their
    // number: with two connected at 0 and 1, it is item 2.
    microphones_->setCurrentIndex(v.missingMicrophone ? static_cast<int>(v.microphones.size()) : v.selectedMicrophone);
    microphoneNotice_->setText(v.microphoneNotice ? qs(*v.microphoneNotice) : QString());
    microphoneNotice_->setVisible(v.microphoneNotice.has_value());
    peak_->setValue(v.peakNormalization);
    trimming_->setValue(v.silenceTrimming);
    ducking_->setValue(v.audioDucking);
}

// ---- Models

ModelsPage::ModelsPage(SettingsStore& store, const ModelManager* models, QWidget* parent)
    : SettingsPageWidget(store, parent), model_(store, models) {
    auto* col = column();
    col->addWidget(new PageHeader("Models", "Speech recognition engine selection", this));
    auto* installed = new SettingSection("Installed", this);
    installedList_ = new QVBoxLayout();
    installedList_->setSpacing(6);
    // Both lists start empty; sync() creates their rows and keeps them in order.
    installed->content()->addLayout(installedList_);
    emptyNote_ = makeLabel("", 11, grey(85), installed);
    emptyNote_->setObjectName("modelsEmptyNote");
    emptyNote_->setWordWrap(true);
    emptyNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    emptyNote_->hide();
    installed->content()->addWidget(emptyNote_);
    col->addWidget(installed);
    auto* available = new SettingSection("Available", this);
    availableList_ = new QVBoxLayout();
    availableList_->setSpacing(6);
    available->content()->addLayout(availableList_);
    availableSection_ = available;
    col->addWidget(available);
    col->addStretch(1);
    observeStore();
    // What the Models folder holds while the page is in view: a model folder copied
    // in (or removed) by hand shows without waiting for anything else to look.
    auto* folderCheck = new QTimer(this);
    // The constant is in seconds and the timer takes milliseconds: 2 would become 2000.
    folderCheck->setInterval(static_cast<int>(ModelsPageModel::kFolderCheckSeconds * 1000));
    connect(folderCheck, &QTimer::timeout, this, [this] {
        // The timer keeps running while the window is hidden or minimised; this check spares the
        // folder reads then.
        if (isVisible()) model_.followModelsFolder();
    });
    folderCheck->start();
    // Looks once now, as the timer first fires after a full interval.
    model_.followModelsFolder();
}

void ModelsPage::showEvent(QShowEvent* event) {
    SettingsPageWidget::showEvent(event);
    // Ticks were skipped while the page was hidden, so the folder is read at once instead of up to
    // an interval later.
    model_.followModelsFolder();
}

// Returns the row for a model name, building it on first use, so a refresh reuses the widgets. A
// new panel is not in installedList_ yet; sync() inserts it at its place. The map holds plain
// pointers: the widgets belong to their Qt parents, and erasing an entry does not delete them.
ModelsPage::InstalledWidgets& ModelsPage::installedRow(const std::string& name) {
    auto it = installed_.find(name);
    if (it != installed_.end()) return it->second;
    auto* panel = new Panel(this);  // the whole row is the button
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(14, 14, 14, 14);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    // The braces fill the struct by position, so this order must follow the declaration of
    // InstalledWidgets.
    InstalledWidgets w{panel, makeLabel(qs(name), 13, grey(221), panel, Weight::medium),
                       makeLabel("", 11, grey(85), panel), makeLabel("", 11, orange(), panel),
                       makeLabel("", 10, grey(85), panel, Weight::medium)};
    QFont f = w.badge->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    w.badge->setFont(f);
    w.damage->setWordWrap(true);
    w.damage->setObjectName(qs("damage:" + name));
    w.damage->hide();
    texts->addWidget(w.name);
    texts->addWidget(w.detail);
    texts->addWidget(w.damage);
    row->addLayout(texts, 1);
    row->addWidget(w.badge);
    // The name is captured by value; the parameter is a reference that may be gone by the time of
    // the click.
    panel->setClickAction([this, name] { model_.selectModel(name); });
    w.panel->setObjectName(qs("installed:" + name));
    return installed_.emplace(name, w).first->second;
}

// Works like installedRow(), for models that can be downloaded. The button and the percent label
// share the right end of the row; sync() shows one or the other, depending on whether a download
// is in progress.
ModelsPage::RemoteWidgets& ModelsPage::remoteRow(const ModelInfo& model) {
    auto it = remote_.find(model.name);
    if (it != remote_.end()) return it->second;
    auto* panel = new Panel(this);
    panel->setObjectName(qs("remote:" + model.name));
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(14, 14, 14, 14);
    col->setSpacing(0);
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    RemoteWidgets w{};
    w.panel = panel;
    w.name = makeLabel(qs(model.name), 13, grey(221), panel, Weight::medium);
    w.subtitle = makeLabel("", 11, grey(85), panel);
    w.subtitle->setWordWrap(true);
    texts->addWidget(w.name);
    texts->addWidget(w.subtitle);
    row->addLayout(texts, 1);
    w.download = new TextButton("Download", panel);
    w.download->setLook(systemFont(11, Weight::medium), ivory(), grey(26), grey(51), 6, QMargins(12, 5, 12, 5));
    w.percent = makeLabel("", 10, ivory(), panel, Weight::medium, true);
    row->addWidget(w.download);
    row->addWidget(w.percent);
    col->addLayout(row);
    w.bar = new QProgressBar(panel);
    // A thousand steps let the bar move by tenths of a percent; sync() scales the progress to
    // match.
    w.bar->setRange(0, 1000);
    w.bar->setTextVisible(false);
    w.bar->setFixedHeight(4);
    QPalette pal = w.bar->palette();
    pal.setColor(QPalette::Highlight, ivory());
    pal.setColor(QPalette::Base, grey(38));
    pal.setColor(QPalette::Window, grey(38));
    w.bar->setPalette(pal);
    col->addSpacing(6);
    col->addWidget(w.bar);
    const std::string name = model.name;
    // Only the name is kept, and the model is looked up at the click, so the download uses its
    // current data. If the name is no longer listed, the click does nothing.
    connect(w.download, &QAbstractButton::clicked, this, [this, name] {
        for (const auto& m : model_.downloadableModels())
            if (m.name == name) model_.download(m);
    });
    return remote_.emplace(model.name, w).first->second;
}

// Brings the widgets in line with the view in two rounds, installed then available. Each round
// updates or creates a row per entry, moves it to its position, and afterwards drops the rows
// whose name did not come up. Rows are matched by name, so a name must be unique within its list.
void ModelsPage::sync() {
    const auto v = model_.view();
    // Installed rows, by name, in the store's order.
    std::map<std::string, bool> keep;
    for (size_t i = 0; i < v.installed.size(); ++i) {
        const auto& r = v.installed[i];
        auto& w = installedRow(r.name);
        keep[r.name] = true;
        w.detail->setText(qs(r.detail));
        w.damage->setText(qs(r.damage));
        w.damage->setVisible(!r.damage.empty());
        w.badge->setText(qs(r.badge));
        // Being active wins over being damaged: an active, damaged model has an ivory badge, and
        // only its damage text is orange.
        setLabelColour(w.badge, r.active ? ivory() : !r.damage.empty() ? orange() : grey(85));
        w.panel->setBorder(r.active ? ivory() : QColor(Qt::transparent));
        QWidget* button = w.panel;
        // indexOf() gives -1 for a new row and the old position for a moved one. Going up from 0
        // leaves the rows before i in order: with A, B on screen and B, A wanted, B moves from 1
        // to 0, and A is then found at 1 already.
        if (installedList_->indexOf(button) != static_cast<int>(i)) {
            installedList_->removeWidget(button);
            installedList_->insertWidget(static_cast<int>(i), button);
        }
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        button->show();
    }
    for (auto it = installed_.begin(); it != installed_.end();) {
        if (keep.count(it->first)) {
            // Advanced only for a kept row; erase() below already returns the next entry.
            ++it;
            continue;
        }
        // Hidden at once because deleteLater() waits for the event loop. The deletion is deferred
        // since this refresh may have been started by a click on that very panel.
        it->second.panel->hide();
        it->second.panel->deleteLater();
        it = installed_.erase(it);
    }
    // Cleared so that an installed name can't keep a remote row of the same name alive.
    keep.clear();
    for (size_t i = 0; i < v.available.size(); ++i) {
        const auto& r = v.available[i];
        auto& w = remoteRow(r.model);
        keep[r.model.name] = true;
        w.subtitle->setText(qs(r.subtitle));
        w.download->setVisible(!r.progress);
        w.percent->setVisible(r.progress.has_value());
        w.bar->setVisible(r.progress.has_value());
        if (r.progress) {
            w.percent->setText(qs(r.percentText));
            // The clamp keeps the value within the bar's range: 0.5 gives 500, 1.2 gives 1000 and
            // -0.1 gives 0.
            w.bar->setValue(static_cast<int>(std::clamp(*r.progress, 0.0, 1.0) * 1000));
        }
        if (availableList_->indexOf(w.panel) != static_cast<int>(i)) {
            availableList_->removeWidget(w.panel);
            availableList_->insertWidget(static_cast<int>(i), w.panel);
        }
        w.panel->show();
    }
    for (auto it = remote_.begin(); it != remote_.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        it->second.panel->deleteLater();
        it = remote_.erase(it);
    }
    // The whole section goes, title included, when nothing is left to download.
    availableSection_->setVisible(!v.available.empty());
    emptyNote_->setText(qs(v.emptyNote));
    emptyNote_->setVisible(!v.emptyNote.empty());
}

// ---- Dictionary

DictionaryPage::DictionaryPage(SettingsStore& store, QWidget* parent) : SettingsPageWidget(store, parent), model_(store) {
    auto* col = column();
    col->addWidget(new PageHeader("Dictionary", "Custom word replacements applied to all transcriptions", this));
    saveNotice_ = makeLabel("", 11, QColor(255, 102, 102), this);
    saveNotice_->setObjectName("customWordsSaveNotice");
    saveNotice_->setWordWrap(true);
    saveNotice_->setContentsMargins(0, 0, 0, 8);
    saveNotice_->hide();
    col->addWidget(saveNotice_);
    auto* section = new SettingSection("Word replacements", this);
    rows_ = new QVBoxLayout();
    rows_->setSpacing(4);
    section->content()->addLayout(rows_);
    section->addRow(gap(8, section));
    auto* add = new TextButton("+  Add replacement", section);
    add->setObjectName("addReplacement");
    add->setLook(systemFont(12), grey(136), grey(26), grey(42), 6, QMargins(14, 6, 14, 6));
    auto* addRow = new QHBoxLayout();
    addRow->addWidget(add);
    addRow->addStretch(1);
    section->content()->addLayout(addRow);
    // No widget is made here; the new row appears when sync() finds more rows in the view than on
    // screen.
    connect(add, &QAbstractButton::clicked, this, [this] { model_.addReplacement(); });
    col->addWidget(section);
    col->addStretch(1);
    observeStore();
}

void DictionaryPage::sync() {
    const auto v = model_.view();
    saveNotice_->setVisible(v.saveNotice.has_value());
    if (v.saveNotice) saveNotice_->setText(qs(*v.saveNotice));
    // Rows are identified by their index only: reuse, add at the end, drop from the end.
    while (widgets_.size() < v.rows.size()) {
        // The size before the push is the position the new row will have. The handlers capture it
        // by value, and it stays right because rows leave only from the end. Removing row 0 of
        // three drops the third set of widgets, and the last loop writes the former rows 1 and 2
        // into sets 0 and 1.
        const long long index = static_cast<long long>(widgets_.size());
        auto* panel = new Panel(this);
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(16, 8, 16, 8);
        row->setSpacing(12);
        auto* from = new FieldBox("from", 12, false, grey(34), 4, QMargins(10, 5, 10, 5), panel);
        auto* to = new FieldBox("to", 12, false, grey(34), 4, QMargins(10, 5, 10, 5), panel);
        auto* remove = new TextButton(QString::fromUtf8("×"), panel);
        remove->setLook(systemFont(14), grey(68), Qt::transparent, Qt::transparent, 0, QMargins(2, 0, 2, 0));
        row->addWidget(from, 1);
        row->addWidget(makeLabel(QString::fromUtf8("→"), 12, grey(68), panel));
        row->addWidget(to, 1);
        row->addWidget(remove);
        // textEdited is emitted for typing but not for setText(), so text set by the program does
        // not come back as an edit.
        connect(from->edit(), &QLineEdit::textEdited, this,
                [this, index](const QString& t) { model_.setHeardForm(index, t.toStdString()); });
        connect(to->edit(), &QLineEdit::textEdited, this,
                [this, index](const QString& t) { model_.setReplacement(index, t.toStdString()); });
        // Return emits editingFinished as well as returnPressed, so both submit() and fieldLeft()
        // run for one press.
        connect(from->edit(), &QLineEdit::returnPressed, this, [this] { model_.submit(); });
        connect(to->edit(), &QLineEdit::returnPressed, this, [this] { model_.submit(); });
        // Leaving a field (Tab, a click on another control or window) saves what was typed.
        connect(from->edit(), &QLineEdit::editingFinished, this, [this] { model_.fieldLeft(); });
        connect(to->edit(), &QLineEdit::editingFinished, this, [this] { model_.fieldLeft(); });
        connect(remove, &QAbstractButton::clicked, this, [this, index] { model_.remove(index); });
        rows_->addWidget(panel);
        widgets_.push_back({panel, from, to});
    }
    while (widgets_.size() > v.rows.size()) {
        // Removing the last row can bring us here from the click of its own × button, so the panel
        // is hidden now and deleted once the event loop is back in control.
        widgets_.back().panel->hide();
        widgets_.back().panel->deleteLater();
        widgets_.pop_back();
    }
    // Both loops above have made the two sizes equal, so i is valid for widgets_ too.
    for (size_t i = 0; i < v.rows.size(); ++i) {
        widgets_[i].from->syncText(qs(v.rows[i].key));
        widgets_[i].to->syncText(qs(v.rows[i].value));
    }
}

// ---- Privacy

PrivacyPage::PrivacyPage(SettingsStore& store, const SettingsPageServices& services, QWidget* parent)
    : SettingsPageWidget(store, parent),
      model_(store, services.privacy, *services.urlOpener, services.defaultConfigDirectory, services.configDirectory) {
    // The initialiser above dereferences services.urlOpener, so it must not be null, even if the
    // licence row is never clicked.
    auto* col = column();
    // Replaces the zero spacing set by the base class: the note between the two sections is a
    // direct item of the column and needs distance on both sides.
    col->setSpacing(16);
    col->addWidget(new PageHeader("Privacy", "Control what data leaves your device", this));
    auto* telemetry = new SettingSection("Telemetry", this);
    crash_ = addToggle(telemetry, "Send crash reports", "Automatically report crashes to help us fix bugs");
    analytics_ = addToggle(telemetry, "Send anonymous usage analytics",
                           "Help improve the app with anonymous feature usage data");
    connect(crash_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setCrashReportingEnabled(on); });
    connect(analytics_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setAnalyticsEnabled(on); });
    col->addWidget(telemetry);
    auto* note = makeLabel("Crash reports help us fix bugs. No audio, text, or personal data is ever sent.", 11, grey(85),
                           this);
    note->setWordWrap(true);
    note->setContentsMargins(0, 4, 0, 0);
    col->addWidget(note);
    auto* legal = new SettingSection("Legal", this);
    auto* panel = new Panel(legal);
    panel->setObjectName("licences");
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(10, 10, 10, 10);
    row->addWidget(makeLabel("Third-party licenses", 12, grey(170), panel));
    row->addStretch(1);
    row->addWidget(makeLabel("ThirdPartyLicenses.txt", 10, grey(85), panel, Weight::regular, true));
    legal->addRow(panel);
    // The whole panel acts as the button; its labels have no handlers of their own.
    panel->setClickAction([this] { model_.openThirdPartyLicenses(); });
    col->addWidget(legal);
    col->addStretch(1);
    observeStore();
}

// Only the two switches follow the store; the note and the licence row are fixed once built.
void PrivacyPage::sync() {
    const auto v = model_.view();
    crash_->setValue(v.crashReportingEnabled);
    analytics_->setValue(v.analyticsEnabled);
}

}  // namespace vocalet::ui
