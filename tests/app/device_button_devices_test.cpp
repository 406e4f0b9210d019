#include <gtest/gtest.h>

#include "platform/button_devices.h"

namespace vocalet {
namespace {

TEST(ButtonDevices, HidButtonNumbersMapToEvdevCodesAndBack) {
    struct Row {
        ButtonDeviceKind kind;
        int button;
        uint16_t code;
    };
    const Row rows[] = {
        {ButtonDeviceKind::mouse, 1, 0x110},    // BTN_LEFT
        {ButtonDeviceKind::mouse, 3, 0x112},    // BTN_MIDDLE
        {ButtonDeviceKind::mouse, 4, 0x113},    // BTN_SIDE
        {ButtonDeviceKind::mouse, 5, 0x114},    // BTN_EXTRA
        {ButtonDeviceKind::mouse, 8, 0x117},    // BTN_TASK
        {ButtonDeviceKind::mouse, 16, 0x11f},
        {ButtonDeviceKind::gamePad, 1, 0x130},  // BTN_SOUTH
        {ButtonDeviceKind::gamePad, 4, 0x133},  // BTN_NORTH
        {ButtonDeviceKind::gamePad, 12, 0x13b}, // BTN_START
        {ButtonDeviceKind::gamePad, 17, 0x2c0}, // BTN_TRIGGER_HAPPY1
        {ButtonDeviceKind::gamePad, 56, 0x2e7}, // BTN_TRIGGER_HAPPY40
    };
    for (const auto& r : rows) {
        EXPECT_EQ(hidButtonForEvdevCode(r.kind, r.code), r.button) << r.code;
        EXPECT_EQ(evdevCodeForHidButton(r.kind, r.button), r.code) << r.button;
    }
    EXPECT_EQ(hidButtonForEvdevCode(ButtonDeviceKind::mouse, 0x130), 0);   // a game-pad code on a mouse
    EXPECT_EQ(hidButtonForEvdevCode(ButtonDeviceKind::mouse, 30), 0);      // KEY_A
    EXPECT_EQ(hidButtonForEvdevCode(ButtonDeviceKind::other, 0x113), 0);
    EXPECT_EQ(evdevCodeForHidButton(ButtonDeviceKind::gamePad, 57), 0);
}

TEST(ButtonDevices, OnlyMiceAndGamePadsAreChosenAndNeverKeyboards) {
    struct Row {
        InputCapabilities caps;
        ButtonDeviceKind kind;
    };
    const Row rows[] = {
        {{true, true, false, false}, ButtonDeviceKind::mouse},
        {{false, false, true, false}, ButtonDeviceKind::gamePad},
        {{false, true, false, false}, ButtonDeviceKind::other},   // buttons without motion (a touch pad's)
        {{true, true, false, true}, ButtonDeviceKind::other},     // a keyboard with a pointing stick
        {{false, false, true, true}, ButtonDeviceKind::other},    // a keyboard with pad buttons
        {{false, false, false, true}, ButtonDeviceKind::other},
    };
    for (const auto& r : rows) EXPECT_EQ(classifyInputDevice(r.caps), r.kind);
}

TEST(ButtonDevices, CapabilityBitmapsReadAsTheKernelWritesThem) {
    // A mouse's sysfs "capabilities/key": BTN_LEFT..BTN_TASK in the fifth 64-bit word.
    auto key = parseCapabilityBitmap("ff0000 0 0 0 0");
    EXPECT_TRUE(bitmapHas(key, 0x110));
    EXPECT_TRUE(bitmapHas(key, 0x117));
    EXPECT_FALSE(bitmapHas(key, 0x118));
    EXPECT_FALSE(bitmapHas(key, 30));
    auto rel = parseCapabilityBitmap("1943\n");  // REL_X, REL_Y, REL_WHEEL, ...
    EXPECT_TRUE(bitmapHas(rel, 0));
    EXPECT_TRUE(bitmapHas(rel, 1));
    EXPECT_TRUE(bitmapHas(rel, 8));
    EXPECT_FALSE(bitmapHas(rel, 2));
    EXPECT_FALSE(bitmapHas(rel, 200));
    EXPECT_TRUE(parseCapabilityBitmap("").empty());
    EXPECT_TRUE(parseCapabilityBitmap("12 zz").empty());
}

TEST(ButtonDevices, EvdevReaderOpensAndClosesWhereverItRuns) {
    // Wherever the test runs (with or without input devices) opening either works
    // or says why, and closing is clean and repeatable.
    auto devices = makeEvdevButtonDevices();
    auto failure = devices->open([](const ButtonInputValue&) {});
    if (failure) {
        EXPECT_FALSE(devices->isOpen());
        EXPECT_FALSE(failure->empty());
    } else {
        EXPECT_TRUE(devices->isOpen());
    }
    devices->close();
    devices->close();
    EXPECT_FALSE(devices->isOpen());
}

}  // namespace
}  // namespace vocalet
