/*
 * Runs DeviceButtonManager on fake devices and a hand-driven main queue, so that no hardware or
 * real time is involved. A test picks a mode, assigning or monitoring, and opens the devices. A
 * value sent through the fake is only posted to the queue; when the queue runs, the manager
 * filters it and calls back, and the callbacks leave a line in events_. The later tests make
 * opening fail and move the queue's clock to follow the retry poll, or end a mode while values are
 * still waiting.
 */
#include "app/device_button_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fake/fake_button_devices.h"

namespace vocalet {
namespace {

// Builds a value as the fake delivers it: usage is the button number, 0 is a release and 1 or more
// a press. The default ids 0x46d and 0xc52b appear in decimal in the assignment event, as 1133 and
// 50475. The usage page keeps its default, which the manager accepts as a button.
ButtonInputValue button(uint32_t usage, long long value, long long vendor = 0x46d, long long product = 0xc52b,
                        std::string name = "Trackball") {
    ButtonInputValue v;
    v.usage = usage;
    v.value = value;
    v.device = {vendor, product, name};
    return v;
}

class DeviceButtonManagerTest : public ::testing::Test {
protected:
    DeviceButtonManagerTest() {
        auto devices = std::make_unique<FakeButtonDevices>();
        // The plain pointer is taken before ownership moves into the manager. It is valid only
        // while manager_ lives, so a test that resets the manager must not touch fake_ afterwards.
        fake_ = devices.get();
        manager_ = std::make_unique<DeviceButtonManager>(std::move(devices), queue_);
        manager_->onButtonDown = [this] { events_.push_back("down"); };
        manager_->onButtonUp = [this] { events_.push_back("up"); };
        manager_->onButtonAssigned = [this](long long vendor, long long product, long long number,
                                            const std::string& name) {
            events_.push_back("assigned " + std::to_string(vendor) + " " + std::to_string(product) + " " +
                              std::to_string(number) + " " + name);
        };
    }
    // The mode is set before open() because a failed open is treated differently in each mode:
    // only monitoring goes on to wait for access. stop() comes first to end a poll that an earlier
    // mode may have left.
    void startAssigning() {
        manager_->stop();
        manager_->isAssigning = true;
        manager_->open();
    }
    void startMonitoring(long long vendor, long long product, long long number) {
        manager_->stop();
        manager_->assignedVendorID = vendor;
        manager_->assignedProductID = product;
        manager_->assignedButton = number;
        manager_->isMonitoring = true;
        manager_->open();
    }
    // Delivers a value and lets the manager react at once. Tests about the time between the two
    // call fake_->emit() and run the queue themselves.
    void emit(const ButtonInputValue& v) {
        fake_->emit(v);
        queue_.runPending();
    }

    // Declared before manager_, so the queue is built first and outlives the manager that was
    // given it.
    ManualMainQueue queue_;
    FakeButtonDevices* fake_ = nullptr;
    std::unique_ptr<DeviceButtonManager> manager_;
    std::vector<std::string> events_;
};

TEST_F(DeviceButtonManagerTest, AssignmentReportsTheFirstExtraButtonOnceAndCloses) {
    LogCapture log;
    startAssigning();
    ASSERT_TRUE(fake_->isOpen());
    // The release of a button held before assignment began also counts.
    fake_->emit(button(5, 0));
    // Both values are waiting before the queue runs. Button 5 came first and wins although it is
    // only a release; button 4 must not cause a second assignment.
    fake_->emit(button(4, 1));
    // Reactions wait for the main queue.
    EXPECT_TRUE(events_.empty());
    queue_.runPending();
    EXPECT_EQ(events_, std::vector<std::string>{"assigned 1133 50475 5 Trackball"});
    EXPECT_TRUE(log.contains("DeviceButtonManager: assigned button 5 on Trackball\n"));
    EXPECT_FALSE(manager_->isAssigning);
    EXPECT_FALSE(fake_->isOpen());
    // Closed: nothing more is seen until the owner starts a mode again.
    EXPECT_FALSE(fake_->emit(button(6, 1)));
}

// A value whose device fields were never filled in still completes an assignment, with 0 for both
// ids and "Unknown" for the name.
TEST_F(DeviceButtonManagerTest, MissingDevicePropertiesReadAsZeroAndUnknown) {
    startAssigning();
    ButtonInputValue v;
    v.usage = 8;
    v.value = 1;
    emit(v);
    EXPECT_EQ(events_, std::vector<std::string>{"assigned 0 0 8 Unknown"});
}

// Vendor, product and button must all match; each of the three rows with an empty result differs
// from the assignment in exactly one of them. Unlike an assignment, a reported press leaves the
// devices open.
TEST_F(DeviceButtonManagerTest, MonitoringReportsOnlyTheAssignedButtonOfTheAssignedDevice) {
    startMonitoring(0x46d, 0xc52b, 4);
    struct Row {
        ButtonInputValue value;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {button(4, 1), {"down"}},
        {button(4, 0), {"up"}},
        {button(4, 1, 0x46d, 0x1234), {}},  // same button, other product
        {button(4, 1, 0x45e, 0xc52b), {}},  // same button, other vendor
        {button(5, 1), {}},                 // other button
        {button(4, 2), {"down"}},           // any value of 1 or more is a press
    };
    for (const auto& row : rows) {
        events_.clear();
        emit(row.value);
        EXPECT_EQ(events_, row.expected) << row.value.usage << " " << *row.value.device.productID;
    }
    EXPECT_TRUE(fake_->isOpen());
}

TEST_F(DeviceButtonManagerTest, PrimarySecondaryAndMiddleButtonsAndOtherPagesAreIgnored) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "assigning" : "monitoring");
        if (mode == 0) startAssigning();
        for (uint32_t usage = 1; usage <= 3; ++usage) {
            // The button under test is itself the assigned one, so it is ignored because of its
            // number and not for lack of a match.
            if (mode == 1) startMonitoring(0x46d, 0xc52b, usage);
            emit(button(usage, 1));
            emit(button(usage, 0));
        }
        // Button 9 would pass by its number in both modes, so the usage page alone can be what
        // rejects it.
        auto page = button(9, 1);
        page.usagePage = 1;  // generic desktop, not a button
        if (mode == 1) startMonitoring(0x46d, 0xc52b, 9);
        emit(page);
        EXPECT_TRUE(events_.empty());
    }
}

// stopAssigning() closes the devices whatever the mode, but does not clear isMonitoring. A set
// flag therefore does not mean that presses arrive: the devices have to be opened again first.
TEST_F(DeviceButtonManagerTest, StopAssigningWhileMonitoringClosesButKeepsTheMode) {
    startMonitoring(0x46d, 0xc52b, 4);
    manager_->stopAssigning();
    EXPECT_TRUE(manager_->isMonitoring);
    EXPECT_FALSE(fake_->isOpen());
    EXPECT_FALSE(fake_->emit(button(4, 1)));
    manager_->stopMonitoring();
    EXPECT_FALSE(manager_->isMonitoring);
}

TEST_F(DeviceButtonManagerTest, AnOpenFailureIsLoggedWithItsReason) {
    LogCapture log;
    fake_->failure = "permission denied on /dev/input/event3";
    startAssigning();
    EXPECT_FALSE(manager_->isOpen());
    EXPECT_TRUE(
        log.contains("DeviceButtonManager: failed to open HID manager (result: permission denied on /dev/input/event3)\n"));
}

// An armed button on unreadable devices: every 2 s the devices are tried again,
// quietly, until they open; then the button works and the poll ends.
TEST_F(DeviceButtonManagerTest, AnArmedButtonWithoutReadAccessIsOpenedAgainEveryTwoSecondsUntilReadable) {
    std::vector<std::optional<std::string>> results;
    manager_->onOpenResult = [&](const std::optional<std::string>& r) { results.push_back(r); };
    LogCapture log;
    fake_->failure = "permission denied on /dev/input/event3";
    startMonitoring(0x46d, 0xc52b, 4);
    EXPECT_TRUE(manager_->isWaitingForAccess());
    EXPECT_EQ(log.count("DeviceButtonManager: waiting for read access"), 1u);
    EXPECT_TRUE(log.contains("membership of the \"input\" group counts from the next login"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "permission denied on /dev/input/event3");

    // Retries fall at 2 s and 4 s, so 3.9 s covers exactly one. It fails without a second log line
    // and without another onOpenResult call.
    queue_.advance(3.9);  // one quiet retry at 2 s
    EXPECT_FALSE(fake_->isOpen());
    EXPECT_EQ(log.count("failed to open HID manager"), 1u);
    EXPECT_EQ(results.size(), 1u);

    fake_->failure.reset();  // the user logged in again with the group
    queue_.advance(0.1);     // the tick at 4 s
    EXPECT_TRUE(fake_->isOpen());
    EXPECT_FALSE(manager_->isWaitingForAccess());
    EXPECT_TRUE(log.contains("DeviceButtonManager: input devices readable, button 4 armed\n"));
    ASSERT_EQ(results.size(), 2u);
    // An empty result stands for success. The callback thus runs twice in all: for the first
    // failure and for the opening that ends the wait.
    EXPECT_EQ(results[1], std::nullopt);
    emit(button(4, 1));
    EXPECT_EQ(events_, std::vector<std::string>{"down"});

    // Ten more seconds would hold five ticks, and each would raise the count if the poll were
    // still running.
    const int opens = fake_->openCount;
    queue_.advance(10);
    EXPECT_EQ(fake_->openCount, opens) << "no more ticks";
}

// Only an armed button waits: assignment and every stop end or never start the poll.
TEST_F(DeviceButtonManagerTest, AssignmentFailuresAndStopsLeaveNoPoll) {
    fake_->failure = "permission denied on /dev/input/event3";
    startAssigning();
    EXPECT_FALSE(manager_->isWaitingForAccess());
    startMonitoring(0x46d, 0xc52b, 4);
    ASSERT_TRUE(manager_->isWaitingForAccess());
    manager_->stopAssigning();
    EXPECT_FALSE(manager_->isWaitingForAccess());
    startMonitoring(0x46d, 0xc52b, 4);
    manager_->stop();
    EXPECT_FALSE(manager_->isWaitingForAccess());
    // The devices could be opened now, and 5 s would pass two ticks, so a poll that survived
    // stop() would show up as an open device.
    fake_->failure.reset();
    queue_.advance(5);
    EXPECT_FALSE(fake_->isOpen());
}

TEST_F(DeviceButtonManagerTest, ValuesPostedBeforeTheManagerWentAwayDoNothing) {
    startMonitoring(0x46d, 0xc52b, 4);
    fake_->emit(button(4, 1));
    // The posted reaction outlives the manager. When the queue runs it has to notice that the
    // manager is gone and must not reach into it.
    manager_.reset();
    queue_.runPending();
    EXPECT_TRUE(events_.empty());
}

TEST_F(DeviceButtonManagerTest, AValuePostedBeforeAnAssignmentClosedArrivesToNothing) {
    startAssigning();
    fake_->emit(button(4, 1));
    fake_->emit(button(4, 0));
    queue_.runPending();
    EXPECT_EQ(events_.size(), 1u);  // the second value finds the assignment over
}

}  // namespace
}  // namespace vocalet
