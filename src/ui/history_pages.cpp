// The History and Insights pages.
#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "history/recording_store.h"
#include "ui/settings_pages.h"

namespace vocalet::ui {

// One recording, drawn by itself (a full history has 200 of them): the context tag,
// the text in at most two lines, the meta line; the action buttons while the pointer
// is over the row, made on the first hover.
class HistoryPage::Row final : public Panel {
public:
    Row(const std::string& id, HistoryPage* page) : Panel(page), id_(id), page_(page) {
        setObjectName(qs("row:" + id));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // sync calls this for every listed row on each change, so the strings are compared first and
    // an unchanged row costs no new layout or repaint. The audio flag stays out of the comparison
    // because it affects only a button, not the painted text.
    void present(const HistoryPageModel::Row& r) {
        QString text = qs(r.text);
        bool changed = text != text_ || qs(r.relativeTime) != time_ || qs(r.wordsText) != words_ ||
                       qs(r.costText) != cost_ || qs(r.contextTag) != tag_;
        text_ = text;
        tag_ = qs(r.contextTag);
        time_ = qs(r.relativeTime);
        words_ = qs(r.wordsText);
        cost_ = qs(r.costText);
        hasAudio_ = r.hasAudio;
        // The button exists only after the first hover; until then hasAudio_ keeps the answer and
        // makeActions applies it.
        if (retranscribe_) retranscribe_->setVisible(r.hasAudio);
        if (changed) {
            setAccessibleName(text_);
            // layoutText checks only the width of its cached lines, so a new text at the same
            // width would keep the old lines without this.
            lines_.clear();
            updateGeometry();
            update();
        }
    }
    const QString& text() const { return text_; }

    bool hasHeightForWidth() const override { return true; }
    // Adds up the same steps paintEvent walks down: margin, text lines, gap of 4, meta line,
    // margin. Two text lines of 16 and a meta line of 15 give 10 + 32 + 4 + 15 + 10 = 71. Change
    // both together, or the meta line is cut off.
    int heightForWidth(int w) const override {
        layoutText(w);
        return 10 + static_cast<int>(lines_.size()) * textLine() + 4 + metaLine() + 10;
    }
    QSize sizeHint() const override { return {400, heightForWidth(width() > 0 ? width() : 400)}; }

    // The buttons are made once and then only shown and hidden. The explicit show is needed on the
    // first hover as well, since a child added to a visible widget starts hidden.
    void setHovered(bool hovered) {
        setBackground(hovered ? grey(20) : grey(17));
        if (hovered && !actions_) makeActions();
        if (actions_) actions_->setVisible(hovered);
    }

protected:
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }
    void resizeEvent(QResizeEvent*) override {
        // The row's width decides the wrapping, and the buttons are placed by hand at the right
        // edge, so both follow a resize here.
        lines_.clear();
        if (actions_) actions_->move(width() - 10 - actions_->width(), 10);
    }
    void paintEvent(QPaintEvent* e) override {
        Panel::paintEvent(e);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tagBox;
        tagBox.addRoundedRect(QRectF(10, 12, 20, 20), 4, 4);
        p.fillPath(tagBox, grey(26));
        p.setFont(systemFont(10));
        p.setPen(Qt::white);
        p.drawText(QRectF(10, 12, 20, 20), Qt::AlignCenter, tag_);
        // Asked again at the real width, because a heightForWidth call for another width may have
        // refilled the cache since.
        layoutText(width());
        p.setFont(textFont());
        p.setPen(grey(221));
        int y = 10;
        for (const auto& line : lines_) {
            p.drawText(QRect(textLeft(), y, textWidth(width()), textLine()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += textLine();
        }
        y += 4;
        int x = textLeft();
        // Draws one piece of the meta line and moves x past it plus a gap of 8. A time 40 wide
        // starting at 42 puts the next piece at 90. The box is one pixel wider than the measured
        // text.
        auto part = [&](const QString& t, int size, QColor c) {
            QFont f = systemFont(size);
            p.setFont(f);
            p.setPen(c);
            int w = QFontMetrics(f).horizontalAdvance(t);
            p.drawText(QRect(x, y, w + 1, metaLine()), Qt::AlignLeft | Qt::AlignVCenter, t);
            x += w + 8;
        };
        part(time_, 10, grey(85));
        // The dot belongs to the piece after it, so an empty word count or cost leaves no stray
        // separator behind.
        if (!words_.isEmpty()) {
            part(QString::fromUtf8("·"), 12, grey(51));
            part(words_, 10, grey(85));
        }
        if (!cost_.isEmpty()) {
            part(QString::fromUtf8("·"), 12, grey(51));
            part(cost_, 10, grey(68));
        }
    }

private:
    static QFont textFont() { return systemFont(13); }
    static int textLine() { return QFontMetrics(textFont()).lineSpacing(); }
    // Measured with size 12, the largest used on the meta line, so the dots and the size 10 texts
    // share one box height and centre on the same line.
    static int metaLine() { return QFontMetrics(systemFont(12)).height(); }
    // Left margin, tag box and gap: 42 in all. The tag box drawn in paintEvent uses the same 10
    // and 20.
    static int textLeft() { return 10 + 20 + 12; }
    // The actions take room only while shown; the text keeps it free for them.
    static int textWidth(int w) { return std::max(40, w - textLeft() - 10 - (3 * 24 + 2 * 6) - 12); }

    // The text in at most two lines, the second cut with an ellipsis.
    void layoutText(int w) const {
        // An empty list means the lines are out of date; otherwise they hold for the width they
        // were made for. The height and paint calls for one width thus share one layout.
        if (!lines_.empty() && laidOutWidth_ == w) return;
        laidOutWidth_ = w;
        lines_.clear();
        const QFontMetrics m(textFont());
        // For a row 400 wide this is 400 - 42 - 10 - 84 - 12 = 252. Below 188 the floor of 40
        // takes over, so the layout never gets a zero or negative width.
        const int width = textWidth(w);
        QString text = text_;
        // One character replaces one, so the positions the layout reports still fit this string.
        text.replace('\n', ' ');
        QTextLayout layout(text, textFont());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (first.isValid()) {
            // The width must be set before the length is read or the next line is made, because it
            // decides where the first line ends.
            first.setLineWidth(width);
            lines_.push_back(text.mid(first.textStart(), first.textLength()).trimmed());
            QTextLine second = layout.createLine();
            // Only the start of the second line is used. Everything from there to the end of the
            // text goes to elidedText, so the ellipsis appears exactly when the rest does not fit.
            if (second.isValid())
                lines_.push_back(m.elidedText(text.mid(second.textStart()).trimmed(), Qt::ElideRight, width));
        }
        layout.endLayout();
        // At least one line stays in the list, so the height has room for it and the cache test
        // can tell a finished layout from a cleared one.
        if (lines_.empty()) lines_.push_back(QString());
    }

    // Runs once per row, from setHovered. The buttons are children of actions_, which is a child
    // of the row, so they are destroyed with it.
    void makeActions() {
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
        auto* copy = button("doc.on.doc", "Copy");
        retranscribe_ = button("arrow.counterclockwise", "Retranscribe");
        auto* remove = button("trash", "Delete");
        retranscribe_->setVisible(hasAudio_);
        // The size is taken after the retranscribe button is shown or hidden, as a hidden button
        // takes no room in the layout: with buttons 24 wide, three need 84 and two need 54.
        actions_->adjustSize();
        actions_->move(width() - 10 - actions_->width(), 10);
        HistoryPage* page = page_;
        // The model is fetched at the click and not kept, because sync replaces it when the store
        // changes. Capturing the row is sound as the sending button is its child and the
        // connection ends with it.
        connect(copy, &QAbstractButton::clicked, page, [page, this] { page->model().copy(id_); });
        connect(retranscribe_, &QAbstractButton::clicked, page, [page, this] { page->model().retranscribe(id_); });
        connect(remove, &QAbstractButton::clicked, page, [page, this] { page->model().deleteRecording(id_); });
    }

    std::string id_;
    HistoryPage* page_;
    QString text_, tag_, time_, words_, cost_;
    bool hasAudio_ = false;
    // Null until the first hover, like retranscribe_; code that runs earlier has to test them.
    QWidget* actions_ = nullptr;
    SymbolButton* retranscribe_ = nullptr;
    // A cache that the const height and layout methods fill, hence mutable.
    mutable std::vector<QString> lines_;
    mutable int laidOutWidth_ = -1;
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
    // sync builds this text as HTML with coloured spans.
    summaryText_->setTextFormat(Qt::RichText);
    summaryText_->setFont(systemFont(10));
    sl->addWidget(summaryText_);
    col->addWidget(summary_);
    saveNotice_ = makeLabel("", 11, QColor(255, 102, 102), this);
    saveNotice_->setObjectName("historySaveNotice");
    saveNotice_->setWordWrap(true);
    saveNotice_->setContentsMargins(0, 0, 0, 8);
    saveNotice_->hide();
    col->addWidget(saveNotice_);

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
    // textEdited fires for typing and not for text set by code, so updating the field from sync
    // cannot come back in here. model_ is first made in sync, which has to run before these two
    // handlers do.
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
    // sync writes to all the widgets kept above, so the store is observed only once they exist.
    observeStore();
}

// Finds the row for an id or makes it. A new row has the page as its parent but no place in the
// list layout yet; sync puts it there. The map's pointers do not own the rows.
HistoryPage::Row* HistoryPage::rowFor(const std::string& id) {
    auto it = rows_.find(id);
    if (it != rows_.end()) return it->second;
    auto* row = new Row(id, this);
    rows_.emplace(id, row);
    return row;
}

// Brings the whole page in line with the store and the search: first the model, then the header
// and notices, then the rows. It can run at any time and as often as needed, since rows are reused
// by id.
void HistoryPage::sync() {
    if (!model_ || boundTo_ != store_.recordingStore) {
        // The history the store points to (set at start-up).
        boundTo_ = store_.recordingStore;
        HistoryPageActions actions;
        actions.pasteboard = pasteboard_;
        // The callbacks are looked up when used, so they may be set or changed after the model was
        // built; an unset one makes the action do nothing.
        actions.retranscribe = [this](const std::string& id) {
            if (store_.onRetranscribe) store_.onRetranscribe(id);
        };
        actions.deleteRecording = [this](const std::string& id) {
            if (store_.onDeleteRecording) store_.onDeleteRecording(id);
        };
        // The search text lives in the model, so it is carried over to the new one; otherwise a
        // change of store would empty the search.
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
        // The label reads rich text, so a name is escaped: A<B would otherwise be taken for the
        // start of a tag.
        for (const auto& [name, cost] : v.costEntries)
            html += "&nbsp;&nbsp;<span style=\"color:#333333\">·</span>&nbsp;&nbsp;<span style=\"color:#444444\">" +
                    qs(name).toHtmlEscaped() + " " + qs(cost) + "</span>";
        summaryText_->setText(html);
    }
    saveNotice_->setVisible(v.saveNotice.has_value());
    if (v.saveNotice) saveNotice_->setText(qs(*v.saveNotice));
    search_->syncText(qs(v.searchText));
    clear_->setVisible(v.showClearButton);

    // One row per stored recording, in the store's order; the search only hides rows,
    // so typing a letter neither builds nor destroys any. A row whose recording is
    // gone goes.
    std::map<std::string, const HistoryPageModel::Row*> listed;
    // These pointers lead into v.rows, so v has to stay alive and unchanged until the loop below
    // is done.
    for (const auto& r : v.rows) listed[r.id] = &r;
    std::map<std::string, bool> alive;
    int position = 0;
    // With no store nothing is marked alive, and the last loop removes all rows.
    if (boundTo_)
        for (const auto& rec : boundTo_->recordings) {
            alive[rec.id] = true;
            auto found = listed.find(rec.id);
            auto existing = rows_.find(rec.id);
            if (found == listed.end() && existing == rows_.end()) continue;  // not needed yet
            Row* row = rowFor(rec.id);
            // A row is moved only if it is not already in its place. With A and B in the layout
            // and C new at the front, C goes in at 0, then A is found at 1 and B at 2 without a
            // move.
            if (list_->itemAt(position) == nullptr || list_->itemAt(position)->widget() != row) {
                list_->removeWidget(row);
                list_->insertWidget(position, row);
            }
            // Counts the rows that exist, hidden ones too, but not recordings skipped above, so it
            // stays equal to the layout index.
            ++position;
            if (found != listed.end()) row->present(*found->second);
            row->setVisible(found != listed.end());
        }
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (alive.count(it->first)) {
            ++it;
            continue;
        }
        list_->removeWidget(it->second);
        // deleteLater waits for the event loop, so the row is hidden at once. Deleting it directly
        // could destroy a row whose own button click is still being handled.
        it->second->hide();
        it->second->deleteLater();
        it = rows_.erase(it);
    }
    // Shown for an empty history and also for a search that matches nothing; the model supplies
    // the words.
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
    // The old content is destroyed later, from the event loop. Hidden, it takes no room in host_
    // beside its successor, and the layout drops it when it dies.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    // Everything built below descends from this widget, so the next rebuild removes it all by
    // deleting this one.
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
            // Room for two caption lines and 2 pixels to spare: a line spacing of 13 gives 28.
            // Longer captions do not make the card taller.
            caption->setMaximumHeight(QFontMetrics(caption->font()).lineSpacing() * 2 + 2);
            pc->addWidget(value);
            pc->addWidget(caption);
            // The equal stretch factor shares the spare width evenly among the cards.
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
            // Aligned to the top so that the mark stays beside the first line when the text wraps.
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
            // The stretch pushes the value to the right edge.
            row->addStretch(1);
            row->addWidget(makeLabel(qs(value), 12, grey(102), panel, Weight::regular, true));
            milestones->addRow(panel);
        }
        col->addWidget(milestones);
    }
    host_->addWidget(content_);
}

}  // namespace vocalet::ui
