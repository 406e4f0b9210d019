/*
 * Builds the settings page for cloud text refinement once, in the constructor, and from then on
 * updates the same widgets in place; the model cards alone are rebuilt. An edit goes from a
 * widget's signal to a setter of model_, and sync() carries state the other way: it reads one view
 * from model_ and writes it into the widgets. The handlers for the provider, the API key and the
 * eye button call sync() themselves, because what they change shows elsewhere on the page. sync()
 * uses the widget pointers without checking them, so it must not run before the constructor has
 * created them all.
 */
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "platform/url_opener.h"
#include "ui/settings_pages.h"

namespace vocalet::ui {

namespace {

// The 14 × 14 radio mark of a model card.
class RadioMark final : public QWidget {
public:
    RadioMark(bool selected, QWidget* parent) : QWidget(parent), selected_(selected) { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(selected_ ? ivory() : grey(68), 1.5));
        p.setBrush(selected_ ? QBrush(ivory()) : QBrush(Qt::NoBrush));
        // The pen is 1.5 wide and centred on the outline, so it reaches 0.75 outwards: a 12.5
        // circle placed at 0.75 covers exactly 0 to 14. A larger circle would be clipped at the
        // widget's edge.
        p.drawEllipse(QRectF(0.75, 0.75, 12.5, 12.5));
    }

private:
    // Set once, with no setter: a change of selection reaches the screen because
    // syncModelSection() builds new cards.
    bool selected_;
};

// Builds a card as a snapshot of `card`. Nothing updates it later, so whatever must follow the
// model has to be part of the key that syncModelSection() compares. The widgets made here are
// children of the panel and go away with it.
QWidget* makeCard(const CloudAIPageModel::ModelCard& card, QWidget* parent, std::function<void()> onClick) {
    auto* panel = new Panel(parent, card.selected ? grey(26) : grey(17), 6);
    panel->setObjectName(qs("card:" + card.id));
    // The translucent ivory border (alpha 77 of 255, about 30%) marks the selected card together
    // with its lighter fill and the filled radio mark.
    if (card.selected) panel->setBorder(QColor(255, 255, 240, 77));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);
    row->addWidget(new RadioMark(card.selected, panel));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = new QHBoxLayout();
    title->setSpacing(6);
    title->addWidget(makeLabel(qs(card.name), 13, grey(221), panel));
    if (card.tag) {
        auto rgb = badgeColor(*card.tag);
        QColor c(rgb[0], rgb[1], rgb[2]);
        // The badge's fill is its text colour at alpha 38 of 255, about 15%, so a single colour
        // from badgeColor() sets both.
        auto* badge = new Panel(panel, QColor(c.red(), c.green(), c.blue(), 38), 3);
        auto* bl = new QHBoxLayout(badge);
        bl->setContentsMargins(5, 1, 5, 1);
        bl->addWidget(makeLabel(qs(std::string(rawValue(*card.tag))), 9, c, badge, Weight::semibold));
        title->addWidget(badge);
    }
    title->addStretch(1);
    texts->addLayout(title);
    if (card.detail) texts->addWidget(makeLabel(qs(*card.detail), 10, grey(102), panel));
    // The stretch factor gives the text column all the width the radio mark leaves, which keeps
    // the mark at the left edge.
    row->addLayout(texts, 1);
    panel->setClickAction(std::move(onClick));
    return panel;
}

// Returns a bare panel with the default look. The caller must install the layout and the margins.
Panel* providerBox(QWidget* parent) {
    auto* box = new Panel(parent);
    return box;
}

}  // namespace

// `opener` may be null: the link handler tests it before use. The sections are built from top to
// bottom, which is also the order in which they appear.
CloudAIPage::CloudAIPage(SettingsStore& store, SecureStateStore* secureStore, std::shared_ptr<UrlOpener> opener,
                         QWidget* parent)
    : SettingsPageWidget(store, parent), model_(store, secureStore), opener_(std::move(opener)) {
    auto* col = column();
    col->addWidget(new PageHeader("Cloud AI", "Optional cloud-based text refinement after transcription", this));
    auto* refinement = new SettingSection("Refinement", this);
    enable_ = new SettingToggleRow("Enable cloud refinement",
                                   "Send transcribed text to an LLM for final polishing (requires API key)", refinement);
    emoji_ = new SettingToggleRow("Spoken emoji", "Convert trigger words like \"smiley face\" or \"thumbs up\" to emoji",
                                  refinement);
    refinement->addRow(enable_);
    refinement->addRow(gap(6, refinement));
    refinement->addRow(emoji_);
    refinement->addRow(gap(6, refinement));
    connect(enable_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setEnabled(on); });
    connect(emoji_->toggle(), &IvoryToggle::userToggled, this, [this](bool on) { model_.setEmoji(on); });
    col->addWidget(refinement);

    // Everything that matters only while refinement is on goes into this one container, so sync()
    // can hide it with a single call. The emoji row sits outside it and is hidden separately.
    details_ = new QWidget(this);
    auto* dcol = new QVBoxLayout(details_);
    dcol->setContentsMargins(0, 0, 0, 0);
    dcol->setSpacing(0);

    // Provider
    auto* providerSection = new SettingSection("Provider", details_);
    auto* service = providerBox(providerSection);
    {
        auto* row = new QHBoxLayout(service);
        row->setContentsMargins(12, 12, 12, 12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(makeLabel("Service", 13, grey(221), service));
        texts->addWidget(makeLabel("Choose your LLM provider", 11, grey(102), service));
        row->addLayout(texts);
        row->addStretch(1);
        provider_ = makePopup(160, service);
        provider_->setObjectName("provider");
        // The items go in with the order of providerItems(), because the position in the list is
        // the value exchanged with the model: chooseProvider() receives it and providerIndex
        // selects it. Sorting or inserting entries here alone would select the wrong provider.
        for (const auto& item : CloudAIPageModel::providerItems()) provider_->addItem(qs(item.title));
        row->addWidget(provider_);
        // QComboBox emits activated when the user picks an entry, not when setCurrentIndex() is
        // called, so the call in sync() does not come back here as a choice.
        connect(provider_, &QComboBox::activated, this, [this](int i) {
            model_.chooseProvider(i);
            sync();  // the key field now holds the new provider's key, which the settings store does not announce
        });
    }
    providerSection->addRow(service);
    providerSection->addRow(gap(6, providerSection));

    auto* keyBox = providerBox(providerSection);
    {
        auto* kcol = new QVBoxLayout(keyBox);
        kcol->setContentsMargins(12, 12, 12, 12);
        kcol->setSpacing(8);
        auto* head = new QVBoxLayout();
        head->setSpacing(2);
        head->addWidget(makeLabel("API Key", 13, grey(221), keyBox));
        // This label and keyHint_ share one place under the heading. sync() shows the link when
        // the view has a link text and the plain hint when that text is empty.
        keyLink_ = makeLabel("", 11, grey(136), keyBox);
        keyLink_->setCursor(Qt::PointingHandCursor);
        keyLink_->setTextFormat(Qt::RichText);
        keyLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // With external links off, QLabel emits linkActivated instead of opening the address
        // itself, which is what lets the handler below pass it to opener_.
        keyLink_->setOpenExternalLinks(false);
        connect(keyLink_, &QLabel::linkActivated, this, [this](const QString& url) {
            if (opener_) opener_->open(url.toStdString());
        });
        keyHint_ = makeLabel("Enter your API key", 11, grey(102), keyBox);
        head->addWidget(keyLink_);
        head->addWidget(keyHint_);
        kcol->addLayout(head);
        // Starts empty and takes its text from keyStorageNotice; sync() hides it while the view
        // has none.
        keyNotice_ = makeLabel("", 11, QColor(255, 102, 102), keyBox);
        keyNotice_->setObjectName("keyStorageNotice");
        keyNotice_->setWordWrap(true);
        kcol->addWidget(keyNotice_);
        auto* keyRow = new Panel(keyBox, grey(26), 4);
        keyRow->setBorder(grey(51));
        auto* kr = new QHBoxLayout(keyRow);
        kr->setContentsMargins(8, 8, 8, 8);
        kr->setSpacing(8);
        // The field has no fill, border or margins of its own because keyRow draws the frame
        // around both the field and the eye button.
        keyField_ = new FieldBox("sk-...", 12, true, Qt::transparent, 0, QMargins(0, 0, 0, 0), keyRow);
        keyField_->setBackground(Qt::transparent);
        keyField_->edit()->setObjectName("apiKey");
        eye_ = new SymbolButton("eye", 11, grey(102), keyRow);
        eye_->setObjectName("eye");
        kr->addWidget(keyField_, 1);
        kr->addWidget(eye_);
        kcol->addWidget(keyRow);
        // textEdited reports the user's edits and not setText(), so text set by code is not saved
        // again as if typed. The model gets the whole key after each edit, not once at the end.
        connect(keyField_->edit(), &QLineEdit::textEdited, this, [this](const QString& t) {
            model_.setAPIKey(t.toStdString());
            sync();  // the key file's notice follows the save
        });
        connect(eye_, &QAbstractButton::clicked, this, [this] {
            model_.toggleShowKey();
            // The echo mode and the eye's symbol both come from the view, so neither changes until
            // sync() has read it again.
            sync();
        });
    }
    providerSection->addRow(keyBox);
    providerSection->addRow(gap(6, providerSection));

    baseURLBox_ = new QWidget(providerSection);
    {
        auto* outer = new QVBoxLayout(baseURLBox_);
        // The 6 pixels of space below the box are a margin inside baseURLBox_, not a separate gap
        // row, so they vanish along with the box when the provider needs no base URL.
        outer->setContentsMargins(0, 0, 0, 6);
        auto* box = providerBox(baseURLBox_);
        outer->addWidget(box);
        auto* bcol = new QVBoxLayout(box);
        bcol->setContentsMargins(12, 12, 12, 12);
        bcol->setSpacing(8);
        auto* head = new QVBoxLayout();
        head->setSpacing(2);
        head->addWidget(makeLabel("Base URL", 13, grey(221), box));
        // This hint is read once, while the page is built, and sync() leaves the label alone, so
        // the text has to suit whichever provider is chosen later.
        head->addWidget(makeLabel(qs(model_.view().baseURLHint), 11, grey(102), box));
        bcol->addLayout(head);
        baseURL_ = new FieldBox("https://", 12, true, grey(51), 4, QMargins(8, 8, 8, 8), box);
        bcol->addWidget(baseURL_);
        connect(baseURL_->edit(), &QLineEdit::textEdited, this,
                [this](const QString& t) { model_.setBaseURL(t.toStdString()); });
    }
    providerSection->addRow(baseURLBox_);
    dcol->addWidget(providerSection);

    // Model
    auto* modelSection = new SettingSection("Model", details_);
    // Shown for providers with a model list; customBox_ takes its place for the others. Both are
    // built now and sync() switches their visibility.
    cardsBox_ = new QWidget(modelSection);
    {
        auto* mcol = new QVBoxLayout(cardsBox_);
        mcol->setContentsMargins(0, 0, 0, 0);
        mcol->setSpacing(0);
        // The cards get a layout of their own so that rebuilt ones, appended at its end, still
        // stand above the cost box and the model ID field.
        cards_ = new QVBoxLayout();
        cards_->setSpacing(6);
        mcol->addLayout(cards_);
        mcol->addSpacing(8);
        costBox_ = new Panel(cardsBox_);
        auto* ccol = new QVBoxLayout(costBox_);
        ccol->setContentsMargins(12, 12, 12, 12);
        ccol->setSpacing(6);
        costTitle_ = makeLabel("", 11, grey(153), costBox_, Weight::medium);
        costTitle_->setWordWrap(true);
        ccol->addWidget(costTitle_);
        auto* presets = new QHBoxLayout();
        presets->setSpacing(16);
        // Each column holds cost, title and volume from top to bottom. syncModelSection() fills
        // the labels by these same indexes, so the two places must change together.
        for (auto& column : presetLabels_) {
            auto* pc = new QVBoxLayout();
            pc->setSpacing(2);
            column[0] = makeLabel("", 15, grey(221), costBox_, Weight::medium, true);
            column[1] = makeLabel("", 10, grey(136), costBox_);
            column[2] = makeLabel("", 9, grey(85), costBox_);
            for (auto* l : column) {
                l->setAlignment(Qt::AlignHCenter);
                pc->addWidget(l);
            }
            presets->addLayout(pc);
        }
        presets->addStretch(1);
        ccol->addLayout(presets);
        footnote_ = makeLabel("", 10, grey(85), costBox_);
        footnote_->setWordWrap(true);
        ccol->addWidget(footnote_);
        mcol->addWidget(costBox_);
        mcol->addSpacing(8);
        auto* idRow = new QHBoxLayout();
        idRow->setSpacing(8);
        idRow->addWidget(makeLabel("Or enter model ID:", 11, grey(85), cardsBox_));
        modelIDField_ = new FieldBox("model-id", 12, true, grey(51), 4, QMargins(6, 6, 6, 6), cardsBox_);
        modelIDField_->edit()->setObjectName("modelID");
        idRow->addWidget(modelIDField_, 1);
        mcol->addLayout(idRow);
        // This field and customModelField_ set the same model ID. Each sync writes the current ID
        // into both, so the hidden one is up to date when the provider changes.
        connect(modelIDField_->edit(), &QLineEdit::textEdited, this,
                [this](const QString& t) { model_.setModelID(t.toStdString()); });
    }
    modelSection->addRow(cardsBox_);
    customBox_ = new Panel(modelSection);
    {
        auto* ccol = new QVBoxLayout(customBox_);
        ccol->setContentsMargins(12, 12, 12, 12);
        ccol->setSpacing(4);
        ccol->addWidget(makeLabel("Model ID", 13, grey(221), customBox_));
        customModelField_ = new FieldBox("e.g., gpt-4o-mini", 12, true, grey(51), 4, QMargins(8, 8, 8, 8), customBox_);
        ccol->addWidget(customModelField_);
        connect(customModelField_->edit(), &QLineEdit::textEdited, this,
                [this](const QString& t) { model_.setModelID(t.toStdString()); });
    }
    modelSection->addRow(customBox_);
    dcol->addWidget(modelSection);

    // Status
    statusSection_ = new SettingSection("Status", details_);
    {
        auto* panel = new Panel(statusSection_);
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        statusDot_ = new QLabel(panel);
        statusDot_->setFixedSize(6, 6);
        statusText_ = makeLabel("", 11, grey(221), panel);
        statusText_->setWordWrap(true);
        // Caps the height so that a long wrapped status message cannot stretch the panel.
        statusText_->setMaximumHeight(32);
        row->addWidget(statusDot_);
        row->addWidget(statusText_, 1);
        // The cast is valid because the object assigned to statusSection_ above is a
        // SettingSection; it must stay one.
        static_cast<SettingSection*>(statusSection_)->addRow(panel);
    }
    dcol->addWidget(statusSection_);

    auto* note = makeLabel("Your transcribed text is sent to the selected provider for refinement. No audio data is ever "
                           "transmitted. API keys are stored encrypted on this device.",
                           11, grey(85), details_);
    note->setWordWrap(true);
    note->setContentsMargins(0, 4, 0, 0);
    dcol->addWidget(note);
    col->addWidget(details_);
    col->addStretch(1);

    // These three calls come last because the widgets are now complete. pageShown() goes before
    // sync(), so the first view is read after the model has been told that the page is open.
    observeStore();
    model_.pageShown();
    sync();
}

// Works on the view that sync() has already read, so the model section shows the same state as the
// rest of the page.
void CloudAIPage::syncModelSection(const CloudAIPageModel::View& v) {
    cardsBox_->setVisible(v.hasModelList);
    customBox_->setVisible(!v.hasModelList);
    customModelField_->syncText(qs(v.modelID));
    modelIDField_->syncText(qs(v.modelID));
    // Cards carry no text being typed: they are built again when what they show changes.
    std::string key;
    // The key joins ID, selection mark and detail, one line per card. With "a" selected and detail
    // "x", and "b" without detail, it is "a*x\nb\n"; choosing "b" makes it "ax\nb*\n", so the
    // cards are rebuilt. Name and tag are left out: a change in those alone rebuilds nothing, so
    // they must be fixed for a given ID.
    for (const auto& c : v.cards) key += c.id + (c.selected ? "*" : "") + c.detail.value_or("") + "\n";
    if (key != cardsKey_) {
        cardsKey_ = key;
        for (auto& w : cardWidgets_)
            if (w) {
                w->hide();
                // A card's own click may have led here, so deleting it at once could destroy the
                // widget whose handler is still running. deleteLater() waits for the event loop,
                // and hide() takes the card off the screen until then.
                w->deleteLater();
            }
        cardWidgets_.clear();
        for (const auto& card : v.cards) {
            // The click handler outlives `v`, which is a local of sync(), so it keeps its own copy
            // of the ID and not a reference to the card.
            const std::string id = card.id;
            auto* w = makeCard(card, cardsBox_, [this, id] { model_.setModelID(id); });
            cards_->addWidget(w);
            cardWidgets_.push_back(w);
        }
    }
    costBox_->setVisible(v.costBox.has_value());
    if (v.costBox) {
        costTitle_->setText(qs(v.costBox->title));
        // Reads entries 0 to 2, so a cost box must come with at least three presets.
        for (int i = 0; i < 3; ++i) {
            presetLabels_[i][0]->setText(qs(v.costBox->presets[static_cast<size_t>(i)].cost));
            presetLabels_[i][1]->setText(qs(v.costBox->presets[static_cast<size_t>(i)].title));
            presetLabels_[i][2]->setText(qs(v.costBox->presets[static_cast<size_t>(i)].volume));
        }
        footnote_->setText(qs(v.costBox->footnote));
    }
}

// Brings the whole page in line with the model. followProvider() has to run before view(), or the
// view could still describe the state before it. The rest depends only on that view, so repeating
// the call with an unchanged model is harmless.
void CloudAIPage::sync() {
    model_.followProvider();
    const auto v = model_.view();
    enable_->setValue(v.enabled);
    emoji_->setVisible(v.enabled);
    emoji_->setValue(v.emoji);
    details_->setVisible(v.enabled);
    {
        // setCurrentIndex() emits currentIndexChanged when the index differs. The blocker silences
        // the box until the end of this block, so showing the model's choice is not announced as a
        // new one.
        QSignalBlocker block(provider_);
        provider_->setCurrentIndex(v.providerIndex);
    }
    keyLink_->setVisible(!v.keyLinkText.empty());
    keyHint_->setVisible(v.keyLinkText.empty());
    // The label is rich text, so address and caption are escaped: a quote in the address would
    // otherwise end the attribute early. Passing both to a single arg() call replaces the two
    // markers in one pass, so a "%2" inside the address is left as it is.
    if (!v.keyLinkText.empty())
        keyLink_->setText(QString("<a href=\"%1\" style=\"color:#888888; text-decoration:none\">%2</a>")
                              .arg(qs(v.keyLinkURL).toHtmlEscaped(), qs(v.keyLinkText).toHtmlEscaped()));
    keyNotice_->setVisible(v.keyStorageNotice.has_value());
    if (v.keyStorageNotice) keyNotice_->setText(qs(*v.keyStorageNotice));
    // The echo mode changes what is drawn and not the field's text, so editing and saving work the
    // same while the key is masked.
    keyField_->edit()->setEchoMode(v.showKey ? QLineEdit::Normal : QLineEdit::Password);
    keyField_->syncText(qs(v.apiKey));
    eye_->setSymbol(qs(v.eyeSymbol));
    baseURLBox_->setVisible(v.showBaseURL);
    baseURL_->syncText(qs(v.baseURL));
    syncModelSection(v);
    statusSection_->setVisible(v.showStatus);
    if (v.showStatus) {
        QColor dot = v.statusIsError ? QColor(255, 59, 48, 204) : QColor(52, 199, 89, 204);
        // HexArgb writes the alpha first: the error colour (255, 59, 48, 204) becomes "#ccff3b30".
        // The plain name() would drop the alpha. A radius of 3 turns the 6 by 6 label into a
        // circle.
        statusDot_->setStyleSheet(QString("background:%1; border-radius:3px;").arg(dot.name(QColor::HexArgb)));
        statusText_->setText(qs(v.statusText));
        setLabelColour(statusText_, v.statusIsError ? QColor(255, 102, 102) : QColor(102, 255, 102));
    }
}

}  // namespace vocalet::ui
