/*
 * Feeds scripted key and pointer events to HotkeyFilter and checks the decision for each: whether
 * the event passes or is dropped, which callback it raises and which modifier bits remain. The
 * filter carries its pressed state from one event to the next, so a case runs its steps in order
 * on one filter, and the same event can give a different decision later. The hotkey in the case
 * table comes from a stored code through hotkeyKeyForMacCode, which supplies both the key code and
 * the modifier mask the filter needs. The last test checks that lookup in both directions.
 */
#include "app/hotkey_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/key_codes.h"

namespace vocalet {
namespace {

using Kind = HotkeyInput::Kind;
using Action = HotkeyFilter::Action;
using Callback = HotkeyFilter::Callback;

// Linux evdev codes, the numbers the filter compares with. The stored codes in the cases use
// another numbering, so 61 there and 100 here both mean Right Alt.
constexpr uint16_t kRightAlt = 100, kLeftAlt = 56, kRightShift = 54, kLeftShift = 42, kCapsLock = 58, kKeyA = 30;

struct Step {
    HotkeyInput input;
    HotkeyFilter::Decision expected;
    bool resetBefore = false;  // the manager was stopped and started again
};

struct Case {
    std::string name;
    uint16_t macTarget;
    std::vector<Step> steps;
};

// In the case table the modifier bits are those in force before the event, so a Right Alt press
// carries 0 and its release carries kAlt.
HotkeyInput down(uint16_t key, uint32_t mods = 0) { return {Kind::keyDown, key, mods}; }
HotkeyInput up(uint16_t key, uint32_t mods = 0) { return {Kind::keyUp, key, mods}; }
HotkeyInput click(uint32_t mods) { return {Kind::pointer, 0, mods}; }
HotkeyFilter::Decision pass(uint32_t mods = 0) { return {Action::pass, Callback::none, mods}; }
// A dropped event is expected to keep its modifier bits as they came; only passed ones lose the
// hotkey's bit.
HotkeyFilter::Decision drop(Callback cb, uint32_t mods = 0) { return {Action::drop, cb, mods}; }

const uint32_t kAlt = kModifierAlt, kShift = kModifierShift, kCtrl = kModifierControl;

TEST(HotkeyFilter, DecisionsForEachSequence) {
    const std::vector<Case> cases = {
        {"press and release alone give one down and one up, both consumed",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)}, {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)}}},
        {"another down of the held key is a repeat: consumed, no second key-down",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)},
          {down(kRightAlt, kAlt), drop(Callback::none, kAlt)},
          {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)}}},
        {"a release never seen pressed passes with no callback",
         61,
         {{up(kRightAlt, kAlt), pass(kAlt)}}},
        {"a release after a restart with the key held passes with no callback",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)}, {up(kRightAlt, kAlt), pass(kAlt), true}}},
        {"another modifier key passes with its modifiers untouched while the hotkey is held",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)},
          {down(kLeftShift, kAlt), pass(kAlt)},
          {up(kLeftShift, kAlt | kShift), pass(kAlt | kShift)},
          {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)}}},
        {"keystrokes and clicks lose only the hotkey's modifier while held, and keep it after",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)},
          {down(kKeyA, kAlt | kCtrl), pass(kCtrl)},
          {up(kKeyA, kAlt), pass(0)},
          {click(kAlt | kShift), pass(kShift)},
          {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)},
          {down(kKeyA, kAlt), pass(kAlt)},
          {click(kAlt), pass(kAlt)}}},
        {"with Right Shift chosen, Right Shift is the hotkey and Right Alt passes",
         60,
         {{down(kRightShift), drop(Callback::keyDown)},
          {down(kRightAlt, kShift), pass(kShift)},
          {up(kRightAlt, kShift | kAlt), pass(kShift | kAlt)},
          {up(kRightShift, kShift), drop(Callback::keyUp, kShift)}}},
        {"a key outside the modifier pairs (Caps Lock) follows its own down and up",
         57,
         {{down(kCapsLock), drop(Callback::keyDown)}, {up(kCapsLock, kModifierCapsLock), drop(Callback::keyUp, kModifierCapsLock)}}},
        // The other key of the pair sets the same modifier; the press must still end
        // on the target's own release.
        {"Left Alt held around a Right Alt press and release: one down, one up",
         61,
         {{down(kLeftAlt), pass()},
          {down(kRightAlt, kAlt), drop(Callback::keyDown, kAlt)},
          {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)},
          {up(kLeftAlt, kAlt), pass(kAlt)}}},
        {"Left Alt pressed during a hold and released after: one down, one up",
         61,
         {{down(kRightAlt), drop(Callback::keyDown)},
          {down(kLeftAlt, kAlt), pass(kAlt)},
          {up(kRightAlt, kAlt), drop(Callback::keyUp, kAlt)},
          {up(kLeftAlt, kAlt), pass(kAlt)},
          {down(kRightAlt), drop(Callback::keyDown)}}},
    };
    // Each case gets its own filter, so no held key leaks into the next. ASSERT_TRUE ends the test
    // on an unknown stored code, before the lookup result is dereferenced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = hotkeyKeyForMacCode(c.macTarget);
        ASSERT_TRUE(key);
        HotkeyFilter filter(key->evdevCode, key->modifierMask);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // The reset comes before the step's event: after a Right Alt press and a reset, the
            // release no longer matches a seen press and passes with its kAlt bit intact.
            if (c.steps[i].resetBefore) filter.reset();
            auto got = filter.handle(c.steps[i].input);
            EXPECT_EQ(got.action, c.steps[i].expected.action);
            EXPECT_EQ(got.callback, c.steps[i].expected.callback);
            EXPECT_EQ(got.modifiers, c.steps[i].expected.modifiers);
        }
    }
}

TEST(HotkeyFilter, ChangedTargetCountsFromTheNextEvent) {
    HotkeyFilter filter(kRightAlt, kAlt);
    EXPECT_EQ(filter.handle(down(kRightAlt)).callback, Callback::keyDown);
    // The target changes while Right Alt is down. The press is kept, so the release of Right Shift
    // ends it with a key-up although Right Shift was never pressed, and the late release of Right
    // Alt is an ordinary event.
    filter.setTarget(kRightShift, kShift);
    EXPECT_TRUE(filter.pressed());
    EXPECT_EQ(filter.handle(up(kRightShift, kShift)).callback, Callback::keyUp);
    EXPECT_EQ(filter.handle(up(kRightAlt)).action, Action::pass);
}

TEST(KeyCodes, StoredCodesMapToLinuxKeys) {
    struct Row {
        uint16_t mac;
        uint16_t evdev;
        uint32_t mask;
    };
    const Row rows[] = {{61, 100, kAlt}, {58, 56, kAlt}, {60, 54, kShift}, {56, 42, kShift}, {62, 97, kCtrl},
                        {59, 29, kCtrl}, {54, 126, kModifierSuper}, {55, 125, kModifierSuper},
                        {63, 464, kModifierNone}, {57, 58, kModifierCapsLock}};
    // The size check catches a key added to the table without a row here.
    EXPECT_EQ(hotkeyKeys().size(), std::size(rows));
    for (const auto& r : rows) {
        auto key = hotkeyKeyForMacCode(r.mac);
        ASSERT_TRUE(key) << r.mac;
        EXPECT_EQ(key->evdevCode, r.evdev) << r.mac;
        EXPECT_EQ(key->modifierMask, r.mask) << r.mac;
        // The reverse lookup must lead back to the same stored code, which two entries sharing an
        // evdev code could not both satisfy.
        EXPECT_EQ(hotkeyKeyForEvdevCode(r.evdev)->macKeyCode, r.mac);
    }
    EXPECT_FALSE(hotkeyKeyForMacCode(0));  // "A" is no hotkey
    EXPECT_EQ(hotkeyKeyForMacCode(kDefaultHotkeyKeyCode)->name, "Right Alt");
}

}  // namespace
}  // namespace vocalet
