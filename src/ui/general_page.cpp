/*
 * Lays out the general preferences and connects each control to a method of model_, which holds
 * the logic; the page itself decides nothing about the settings. sync() goes the other way and
 * copies one view of the model into the widgets. No handler here calls sync() after a change, so a
 * new setting needs both a connection in the constructor and a line in sync(). While a hotkey is
 * being captured, captureWindowKey() can also feed the window's own key events to the model.
 */
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/settings_pages.h"

namespace vocalet::ui {

namespace {

// Sets the complete look for either state. Font, radius and margins are the same in both, so
// switching tabs changes colours without changing the size of the buttons.
void styleTab(TextButton* tab, bool on) {
    tab->setLook(systemFont(12), on ? ivory() : grey(102), on ? grey(26) : grey(17), on ? ivory() : grey(34), 6,
                 QMargins(14, 6, 14, 6));
}

// A panel with a label (and an optional description) on the left and `control` on the right.
Panel* labelledPanel(const QString& label, const QString& desc, QWidget* control, QWidget* parent) {
    auto* panel = new Panel(parent);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 12, 12, 12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(makeLabel(label, 13, grey(221), panel));
    // An empty description adds no label at all, so the title stays vertically centred beside the
    // control.
    if (!desc.isEmpty()) texts->addWidget(makeLabel(desc, 11, grey(102), panel));
    row->addLayout(texts);
    row->addStretch(1);
    // Adding the control to the panel's layout makes the panel its parent. That is why callers can
    // create a popup without one and still have it deleted with the page.
    row->addWidget(control);
    return panel;
}

}  // namespace

// Creates the widgets without their current values: several start with empty text, and the
// switches and lists are set by sync().
GeneralPage::GeneralPage(SettingsStore& store, HotkeyManager* hotkeys, QWidget* parent)
    : SettingsPageWidget(store, parent), model_(store, hotkeys) {
    auto* col = column();
    col->addWidget(new PageHeader("General", "Core preferences and controls", this));

    // Adds one switch row followed by a gap, and ties it to the model. `intent` is a pointer to a
    // GeneralPageModel member function: with setSoundEffects, turning the switch on calls
    // model_.setSoundEffects(true). The returned row must be kept in a member, since sync() needs
    // it to show the value.
    auto toggleRow = [this](SettingSection* section, const char* label, const char* desc, auto intent) {
        auto* row = new SettingToggleRow(label, desc, section);
        section->addRow(row);
        section->addRow(gap(6, section));
        // The inner lambda copies `intent` because it runs long after toggleRow has returned.
        connect(row->toggle(), &IvoryToggle::userToggled, this, [this, intent](bool on) { (model_.*intent)(on); });
        return row;
    };

    auto* startup = new SettingSection("Startup", this);
    launch_ = toggleRow(startup, "Launch at login", "Start Vocalet! when you log in", &GeneralPageModel::setLaunchAtLogin);
    col->addWidget(startup);

    // Trigger
    auto* trigger = new SettingSection("Trigger", this);
    auto* tabs = new QHBoxLayout();
    tabs->setSpacing(4);
    keyboardTab_ = new TextButton("Keyboard", trigger);
    deviceTab_ = new TextButton("Device button", trigger);
    tabs->addWidget(keyboardTab_);
    tabs->addWidget(deviceTab_);
    tabs->addStretch(1);
    trigger->content()->addLayout(tabs);
    trigger->addRow(gap(12, trigger));
    // The click changes the input method in the model and leaves the tab's look alone. The
    // highlight and the visible block follow from the view in sync().
    connect(keyboardTab_, &QAbstractButton::clicked, this, [this] { model_.setInputMethod("keyboard"); });
    connect(deviceTab_, &QAbstractButton::clicked, this, [this] { model_.setInputMethod("device"); });

    // Shares its place with devicePanel_: both are built here, and sync() shows one and hides the
    // other.
    keyboardBlock_ = new QWidget(trigger);
    auto* kb = new QVBoxLayout(keyboardBlock_);
    kb->setContentsMargins(0, 0, 0, 0);
    kb->setSpacing(4);
    auto* capturePanel = new Panel(keyboardBlock_);
    auto* cp = new QHBoxLayout(capturePanel);
    cp->setContentsMargins(14, 14, 14, 14);
    captureButton_ = new TextButton("", capturePanel);
    captureButton_->setObjectName("captureButton");
    cp->addWidget(captureButton_);
    cp->addStretch(1);
    kb->addWidget(capturePanel);
    captureCaption_ = makeLabel("", 11, grey(85), keyboardBlock_);
    captureCaption_->setContentsMargins(16, 0, 0, 0);
    kb->addWidget(captureCaption_);
    trigger->addRow(keyboardBlock_);
    // The same button starts and ends a capture, so the model decides from its own state which of
    // the two a click means.
    connect(captureButton_, &QAbstractButton::clicked, this, [this] { model_.toggleHotkeyCapture(); });

    devicePanel_ = new Panel(trigger);
    auto* dp = new QHBoxLayout(devicePanel_);
    dp->setContentsMargins(14, 14, 14, 14);
    dp->setSpacing(16);
    auto* tile = new Panel(devicePanel_, grey(26), 8);
    tile->setFixedSize(48, 48);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    auto* mouse = makeLabel(QString::fromUtf8("🖱"), 22, Qt::white, tile);
    mouse->setAlignment(Qt::AlignCenter);
    tileLayout->addWidget(mouse);
    dp->addWidget(tile);
    auto* deviceTexts = new QVBoxLayout();
    deviceTexts->setSpacing(2);
    deviceName_ = makeLabel("", 13, grey(136), devicePanel_);
    deviceDetail_ = makeLabel("", 11, grey(68), devicePanel_);
    // Wrapping, together with the stretch factor given to this column below, lets a long detail
    // text use several lines and leaves the button its width.
    deviceDetail_->setWordWrap(true);
    deviceTexts->addWidget(deviceName_);
    deviceTexts->addWidget(deviceDetail_);
    dp->addLayout(deviceTexts, 1);
    assignButton_ = new TextButton("", devicePanel_);
    assignButton_->setLook(systemFont(12), grey(136), grey(26), grey(42), 6, QMargins(14, 6, 14, 6));
    dp->addWidget(assignButton_);
    trigger->addRow(devicePanel_);
    connect(assignButton_, &QAbstractButton::clicked, this, [this] { model_.toggleDeviceListening(); });

    auto* hint = makeLabel("", 11, grey(85), trigger);
    hint->setText(QString::fromUtf8("Quick press to toggle. Hold to speak, release to stop."));
    hint->setContentsMargins(4, 8, 4, 0);
    trigger->addRow(hint);
    col->addWidget(trigger);

    auto* feedback = new SettingSection("Feedback", this);
    sounds_ = toggleRow(feedback, "Sound effects", "Play sounds on start/stop recording", &GeneralPageModel::setSoundEffects);
    col->addWidget(feedback);

    auto* privacy = new SettingSection("Privacy", this);
    clipboard_ = toggleRow(privacy, "Auto-clear clipboard", "Remove transcription from clipboard after 60 seconds",
                           &GeneralPageModel::setClearClipboard);
    // The description is empty here because it varies with the state: sync() sets it from
    // autoDeleteDescription.
    autoDelete_ = toggleRow(privacy, "Auto-delete transcripts", "", &GeneralPageModel::setAutoDeleteTranscripts);
    retention_ = makePopup(120);
    // The list position is the value the model works with, in chooseRetention() and in
    // retentionIndex, so the entries must keep the order of retentionItems().
    for (const auto& item : GeneralPageModel::retentionItems()) retention_->addItem(qs(item.title));
    // The panel is kept in a member so that sync() can hide the label and the list together when
    // no retention applies. The spelling panel below stays visible and needs no member.
    retentionPanel_ = labelledPanel("Retention", "", retention_, privacy);
    privacy->addRow(retentionPanel_);
    connect(retention_, &QComboBox::activated, this, [this](int i) { model_.chooseRetention(i); });
    privacy->addRow(gap(4, privacy));
    auto* clearAll = new TextButton("Clear All History", privacy);
    clearAll->setObjectName("clearAllHistory");
    clearAll->setLook(systemFont(12), QColor(255, 59, 48), Qt::transparent, Qt::transparent, 0, QMargins(0, 2, 0, 2));
    auto* clearRow = new QHBoxLayout();
    clearRow->addWidget(clearAll);
    clearRow->addStretch(1);
    privacy->content()->addLayout(clearRow);
    connect(clearAll, &QAbstractButton::clicked, this, [this] { model_.clearAllHistory(); });
    col->addWidget(privacy);

    auto* post = new SettingSection("Post-processing", this);
    fillers_ = toggleRow(post, "Remove filler words", "Strip \"uh\", \"um\", \"er\" from transcriptions",
                         &GeneralPageModel::setRemoveFillers);
    contextAware_ = toggleRow(post, "Context-aware formatting", "Adapt capitalization and punctuation per app",
                              &GeneralPageModel::setContextAwareFormatting);
    spelling_ = makePopup(130);
    for (const auto& item : GeneralPageModel::spellingItems()) spelling_->addItem(qs(item.title));
    post->addRow(labelledPanel("Spelling", "American or British English spelling", spelling_, post));
    // activated is emitted for a choice by the user and not for setCurrentIndex(), so sync()
    // cannot trigger a choice of its own.
    connect(spelling_, &QComboBox::activated, this, [this](int i) { model_.chooseSpelling(i); });
    col->addWidget(post);

    auto* quality = new SettingSection("Quality", this);
    grammar_ = toggleRow(quality, "Grammar correction", "Fix grammar errors using GECToR (BERT-based, ~110MB)",
                         &GeneralPageModel::setGrammarCorrection);
    singlePass_ = toggleRow(quality, "Single-pass transcription",
                            "Higher quality (no mid-sentence breaks) but slower for long recordings",
                            &GeneralPageModel::setSinglePassTranscription);
    col->addWidget(quality);
    col->addStretch(1);
    // Comes last so that a store change cannot lead to sync() while some of the widgets it writes
    // to are still missing.
    observeStore();
}

// Takes a single view and fills every control from it, so the page cannot mix values from before
// and after a change.
void GeneralPage::sync() {
    const auto v = model_.view();
    launch_->setValue(v.launchAtLogin);
    styleTab(keyboardTab_, v.keyboardTabOn);
    styleTab(deviceTab_, v.deviceTabOn);
    keyboardBlock_->setVisible(v.showKeyboardBlock);
    devicePanel_->setVisible(!v.showKeyboardBlock);
    captureButton_->setText(qs(v.captureButtonText));
    // The look is set again on each sync because the border depends on the state: ivory while
    // capturing, grey otherwise.
    captureButton_->setLook(systemFont(13, Weight::regular, true), ivory(), grey(26), v.capturing ? ivory() : grey(42),
                            6, QMargins(16, 8, 16, 8));
    captureCaption_->setText(qs(v.captureCaption));
    setLabelColour(captureCaption_, v.hotkeyUnusable ? QColor(255, 102, 102) : grey(85));
    deviceName_->setText(qs(v.deviceName));
    deviceDetail_->setText(qs(v.deviceDetail));
    setLabelColour(deviceDetail_, v.deviceDetailIsError ? QColor(255, 102, 102) : grey(68));
    assignButton_->setText(qs(v.assignButtonText));
    // The new text can be longer or shorter than the old one; this tells the layout to ask for the
    // button's size again.
    assignButton_->updateGeometry();
    sounds_->setValue(v.soundEffects);
    clipboard_->setValue(v.clearClipboard);
    autoDelete_->setValue(v.autoDeleteTranscripts);
    autoDelete_->setDescription(qs(v.autoDeleteDescription));
    retentionPanel_->setVisible(v.showRetention);
    {
        // Keeps the box from announcing the index set here as a change; signals work again at the
        // end of the block.
        QSignalBlocker block(retention_);
        retention_->setCurrentIndex(v.retentionIndex);
    }
    fillers_->setValue(v.removeFillers);
    contextAware_->setValue(v.contextAwareFormatting);
    {
        QSignalBlocker block(spelling_);
        spelling_->setCurrentIndex(v.spellingIndex);
    }
    grammar_->setValue(v.grammarCorrection);
    singlePass_->setValue(v.singlePassTranscription);
}

// Offers a key event of the window to a running hotkey capture. The result is false when the
// window's keys are not needed or the code is out of range, and otherwise whatever
// handleCaptureKey() returns.
bool GeneralPage::captureWindowKey(quint32 nativeScanCode, bool down, bool repeat) {
    // Only while the hook is not running: otherwise the hook's own events serve the
    // capture, and the window's would count each key twice.
    if (!model_.captureNeedsWindowKeys()) return false;
    constexpr quint32 kEvdevOffset = 8;  // X key codes are the Linux key codes + 8
    // The lower bound protects the unsigned subtraction below: 7 - 8 would wrap round to a huge
    // number and be cut to 65535. The upper bound keeps the result within 16 bits, at most 65527.
    if (nativeScanCode < kEvdevOffset || nativeScanCode > 0xFFFF) return false;
    // For example, the A key arrives as X code 38 and goes to the model as Linux key code 30.
    return model_.handleCaptureKey(RawKeyEvent{static_cast<uint16_t>(nativeScanCode - kEvdevOffset), down, repeat});
}

}  // namespace vocalet::ui
