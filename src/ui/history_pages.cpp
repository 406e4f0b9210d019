// The History and Insights pages.
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "history/recording_store.h"
#include "ui/settings_pages.h"

namespace vocalet::ui {

// One recording: tag, text and meta line; the action buttons while the pointer is over it.
class HistoryPage::Row final : public Panel {
public:
    Row(const std::string& id, HistoryPage* page) : Panel(page), id_(id) {
        setObjectName(qs("row:" + id));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(12);
        row->setAlignment(Qt::AlignTop);
        auto* tagBox = new QVBoxLayout();
        tagBox->setContentsMargins(0, 2, 0, 0);
        tag_ = makeLabel("", 10, Qt::white, this);
        tag_->setFixedSize(20, 20);
        tag_->setAlignment(Qt::AlignCenter);
        tag_->setAutoFillBackground(false);
        tag_->setStyleSheet("background: rgb(26,26,26); border-radius: 4px;");
        tagBox->addWidget(tag_);
        tagBox->addStretch(1);
        row->addLayout(tagBox);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        text_ = makeLabel("", 13, grey(221), this);
        text_->setWordWrap(true);
        text_->setMaximumHeight(QFontMetrics(text_->font()).lineSpacing() * 2 + 2);
        text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        texts->addWidget(text_);
        auto* meta = new QHBoxLayout();
        meta->setSpacing(8);
        time_ = makeLabel("", 10, grey(85), this);
        wordsDot_ = makeLabel(QString::fromUtf8("·"), 12, grey(51), this);
        words_ = makeLabel("", 10, grey(85), this);
        costDot_ = makeLabel(QString::fromUtf8("·"), 12, grey(51), this);
        cost_ = makeLabel("", 10, grey(68), this);
        for (auto* l : {time_, wordsDot_, words_, costDot_, cost_}) meta->addWidget(l);
        meta->addStretch(1);
        texts->addLayout(meta);
        row->addLayout(texts, 1);
        actions_ = new QWidget(this);
        auto* buttons = new QHBoxLayout(actions_);
        buttons->setContentsMargins(0, 0, 0, 0);
        buttons->setSpacing(6);
        auto button = [this, buttons](const char* symbol, const char* tip) {
            auto* b = new SymbolButton(symbol, 11, grey(136), actions_);
            b->setBox({24, 24}, grey(26), 4);
            b->setToolTip(tip);
            b->setObjectName(tip);
            buttons->addWidget(b);
            return b;
        };
        copy_ = button("doc.on.doc", "Copy");
        retranscribe_ = button("arrow.counterclockwise", "Retranscribe");
        delete_ = button("trash", "Delete");
        row->addWidget(actions_, 0, Qt::AlignTop);
        actions_->setVisible(false);
        connect(copy_, &QAbstractButton::clicked, page, [page, this] { page->model().copy(id_); });
        connect(retranscribe_, &QAbstractButton::clicked, page, [page, this] { page->model().retranscribe(id_); });
        connect(delete_, &QAbstractButton::clicked, page, [page, this] { page->model().deleteRecording(id_); });
    }

    void show(const HistoryPageModel::Row& r) {
        if (tag_->text() != qs(r.contextTag)) tag_->setText(qs(r.contextTag));
        if (text_->text() != qs(r.text)) text_->setText(qs(r.text));
        time_->setText(qs(r.relativeTime));
        wordsDot_->setVisible(!r.wordsText.empty());
        words_->setVisible(!r.wordsText.empty());
        words_->setText(qs(r.wordsText));
        costDot_->setVisible(!r.costText.empty());
        cost_->setVisible(!r.costText.empty());
        cost_->setText(qs(r.costText));
        retranscribe_->setVisible(r.hasAudio);
    }
    void setHovered(bool hovered) {
        hovered_ = hovered;
        setBackground(hovered ? grey(20) : grey(17));
        actions_->setVisible(hovered);
    }

protected:
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }

private:
    std::string id_;
    bool hovered_ = false;
    QLabel *tag_, *text_, *time_, *wordsDot_, *words_, *costDot_, *cost_;
    QWidget* actions_;
    SymbolButton *copy_, *retranscribe_, *delete_;
};

HistoryPage::HistoryPage(SettingsStore& store, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent)
    : SettingsPageWidget(store, parent), pasteboard_(std::move(pasteboard)) {
    auto* col = column();
    header_ = new PageHeader("History", "0 recordings", this);
    col->addWidget(header_);
    summary_ = new QWidget(this);
    auto* sl = new QVBoxLayout(summary_);
    sl->setContentsMargins(0, 0, 0, 8);
    summaryText_ = new QLabel(summary_);
    summaryText_->setTextFormat(Qt::RichText);
    summaryText_->setFont(systemFont(10));
    sl->addWidget(summaryText_);
    col->addWidget(summary_);

    auto* bar = new Panel(this);
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(10, 10, 10, 10);
    auto* glass = new SymbolButton("magnifyingglass", 12, grey(85), bar);
    glass->setEnabled(false);
    bl->addWidget(glass);
    search_ = new FieldBox("Search transcriptions...", 13, false, Qt::transparent, 0, QMargins(0, 0, 0, 0), bar);
    search_->setBackground(Qt::transparent);
    search_->edit()->setObjectName("search");
    bl->addWidget(search_, 1);
    clear_ = new SymbolButton("xmark.circle.fill", 11, grey(85), bar);
    bl->addWidget(clear_);
    col->addWidget(bar);
    col->addSpacing(16);
    connect(search_->edit(), &QLineEdit::textEdited, this, [this](const QString& t) {
        model_->setSearchText(t.toStdString());
        sync();
    });
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        model_->clearSearch();
        sync();
    });

    list_ = new QVBoxLayout();
    list_->setSpacing(4);
    col->addLayout(list_);
    empty_ = new QWidget(this);
    auto* el = new QVBoxLayout(empty_);
    el->setSpacing(8);
    el->addSpacing(40);
    auto* wave = new WaveIcon(40, 16, empty_);
    el->addWidget(wave, 0, Qt::AlignHCenter);
    emptyText_ = makeLabel("", 13, grey(85), empty_);
    el->addWidget(emptyText_, 0, Qt::AlignHCenter);
    col->addWidget(empty_);
    col->addStretch(1);
    observeStore();
}

HistoryPage::Row* HistoryPage::rowFor(const std::string& id) {
    auto it = rows_.find(id);
    if (it != rows_.end()) return it->second;
    auto* row = new Row(id, this);
    rows_.emplace(id, row);
    return row;
}

void HistoryPage::sync() {
    if (!model_ || boundTo_ != store_.recordingStore) {
        // The history the store points to (set at start-up).
        boundTo_ = store_.recordingStore;
        HistoryPageActions actions;
        actions.pasteboard = pasteboard_;
        actions.retranscribe = [this](const std::string& id) {
            if (store_.onRetranscribe) store_.onRetranscribe(id);
        };
        actions.deleteRecording = [this](const std::string& id) {
            if (store_.onDeleteRecording) store_.onDeleteRecording(id);
        };
        std::string search = model_ ? model_->searchText() : std::string();
        model_ = std::make_unique<HistoryPageModel>(boundTo_, std::move(actions));
        model_->setSearchText(search);
    }
    const auto v = model_->view();
    header_->setSubtitle(qs(v.subtitle));
    summary_->setVisible(v.costSummary.has_value());
    if (v.costSummary) {
        QString html = "<span style=\"color:#444444\">Cloud AI spend:</span>&nbsp;&nbsp;<span style=\"color:#555555; "
                       "font-family:monospace\">" +
                       qs(v.costTotalText) + "</span>";
        for (const auto& [name, cost] : v.costEntries)
            html += "&nbsp;&nbsp;<span style=\"color:#333333\">·</span>&nbsp;&nbsp;<span style=\"color:#444444\">" +
                    qs(name).toHtmlEscaped() + " " + qs(cost) + "</span>";
        summaryText_->setText(html);
    }
    search_->syncText(qs(v.searchText));
    clear_->setVisible(v.showClearButton);

    // Rows by id, in order; rows no longer listed go.
    std::map<std::string, bool> keep;
    for (size_t i = 0; i < v.rows.size(); ++i) {
        Row* row = rowFor(v.rows[i].id);
        keep[v.rows[i].id] = true;
        row->show(v.rows[i]);
        if (list_->itemAt(static_cast<int>(i)) == nullptr || list_->itemAt(static_cast<int>(i))->widget() != row) {
            list_->removeWidget(row);
            list_->insertWidget(static_cast<int>(i), row);
        }
        row->setVisible(true);
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        list_->removeWidget(it->second);
        it->second->hide();
        it->second->deleteLater();
        it = rows_.erase(it);
    }
    empty_->setVisible(v.rows.empty());
    emptyText_->setText(qs(v.emptyText));
}

// ---- Insights

InsightsPage::InsightsPage(SettingsStore& store, QWidget* parent) : SettingsPageWidget(store, parent) {
    auto* col = column();
    col->addWidget(new PageHeader("Insights", "Your voice at a glance", this));
    host_ = new QVBoxLayout();
    host_->setSpacing(0);
    col->addLayout(host_);
    col->addStretch(1);
    observeStore();
}

void InsightsPage::sync() {
    // No input widgets here: the content is built again on every change.
    InsightsPageModel model(store_.recordingStore, store_.fillersCaught(), store_.totalWordsTranscribed());
    const auto v = model.view();
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    if (v.empty) {
        col->addSpacing(40);
        auto* a = makeLabel("No recordings yet", 14, grey(136), content_, Weight::medium);
        auto* b = makeLabel("Start dictating to see your voice insights here.", 12, grey(85), content_);
        col->addWidget(a, 0, Qt::AlignHCenter);
        col->addSpacing(12);
        col->addWidget(b, 0, Qt::AlignHCenter);
    } else {
        auto* overview = new SettingSection("Overview", content_);
        auto* cards = new QHBoxLayout();
        cards->setSpacing(12);
        for (const auto& card : v.overview) {
            auto* panel = new Panel(overview);
            auto* pc = new QVBoxLayout(panel);
            pc->setContentsMargins(4, 16, 4, 16);
            pc->setSpacing(4);
            auto* value = makeLabel(qs(card.value), 22, ivory(), panel, Weight::semibold, true);
            auto* caption = makeLabel(qs(card.caption), 10, grey(102), panel);
            caption->setWordWrap(true);
            value->setAlignment(Qt::AlignHCenter);
            caption->setAlignment(Qt::AlignHCenter);
            caption->setMaximumHeight(QFontMetrics(caption->font()).lineSpacing() * 2 + 2);
            pc->addWidget(value);
            pc->addWidget(caption);
            cards->addWidget(panel, 1);
        }
        overview->content()->addLayout(cards);
        col->addWidget(overview);

        auto* performance = new SettingSection("Performance", content_);
        performance->content()->setSpacing(6);
        for (const auto& text : v.performance) {
            auto* panel = new Panel(performance);
            auto* row = new QHBoxLayout(panel);
            row->setContentsMargins(12, 12, 12, 12);
            row->setSpacing(10);
            auto* mark = makeLabel("~", 13, ivory(), panel, Weight::regular, true);
            mark->setContentsMargins(0, 1, 0, 0);
            row->addWidget(mark, 0, Qt::AlignTop);
            auto* label = makeLabel(qs(text), 13, grey(204), panel);
            label->setWordWrap(true);
            row->addWidget(label, 1);
            performance->addRow(panel);
        }
        col->addWidget(performance);

        auto* milestones = new SettingSection("Milestones", content_);
        milestones->content()->setSpacing(4);
        for (const auto& [label, value] : v.milestones) {
            auto* panel = new Panel(milestones);
            auto* row = new QHBoxLayout(panel);
            row->setContentsMargins(10, 10, 10, 10);
            row->addWidget(makeLabel(qs(label), 13, grey(221), panel));
            row->addStretch(1);
            row->addWidget(makeLabel(qs(value), 12, grey(102), panel, Weight::regular, true));
            milestones->addRow(panel);
        }
        col->addWidget(milestones);
    }
    host_->addWidget(content_);
}

}  // namespace vocalet::ui
