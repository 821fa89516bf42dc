// The bounds of the messages waiting for the main thread, and when reading resumes.
#include "agent/link/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::link_io {
namespace {

// Small bounds: 8 messages, 100 bytes, messages of up to 40 bytes.
constexpr QueueBounds kSmall{.messages = 8, .bytes = 100, .message_bytes = 40};

struct FillCase {
  const char* name;
  std::vector<std::size_t> sizes;  // pushed in order
  std::vector<bool> full;          // the fill reported after each push
};

TEST(EventQueue, FullWhenTheNextMessageCouldPassABound) {
  const FillCase cases[] = {
      // 60 bytes leave room for one of 40; 70 do not.
      {"bytes", {10, 10, 10, 10, 10, 10, 10}, {false, false, false, false, false, false, true}},
      // One message as large as any may be waits, and reading goes on.
      {"one at the size limit", {40}, {false}},
      {"two at the size limit", {40, 40}, {false, true}},
      {"messages",
       {0, 0, 0, 0, 0, 0, 0, 0},
       {false, false, false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    EventQueue queue(kSmall);
    std::vector<bool> full;
    for (const std::size_t size : c.sizes)
      full.push_back(queue.push_message(std::string(size, 'm')).full);
    EXPECT_EQ(full, c.full) << c.name;
  }
}

TEST(EventQueue, ReadingResumesOnceAtHalfTheMessagesWithRoomForAnother) {
  EventQueue queue(kSmall);
  int resumed = 0;
  queue.set_room_callback([&] { ++resumed; });
  for (int i = 0; i < 8; ++i) queue.push_message("m");
  std::vector<int> after_pop;
  for (int i = 0; i < 8; ++i) {
    queue.pop();
    after_pop.push_back(resumed);
  }
  // 8 waiting: full. 4 left after the 4th pop: half, and room for another.
  EXPECT_EQ(after_pop, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1}));

  // Full by bytes (75 waiting leave no room for 40): room again once one of them is taken.
  bool full = false;
  for (int i = 0; i < 3; ++i) full = queue.push_message(std::string(25, 'm')).full;
  EXPECT_TRUE(full);
  queue.pop();
  EXPECT_EQ(resumed, 2);
}

// A reader that reads on only while the queue is not full (the session), against a main thread
// that takes messages now and then: whatever the sizes, the queue never holds more than its bounds.
TEST(EventQueue, AReaderThatStopsWhenFullNeverPassesTheBounds) {
  EventQueue queue(kSmall);
  bool paused = false;
  queue.set_room_callback([&] { paused = false; });
  std::size_t waiting = 0, bytes = 0, most_waiting = 0, most_bytes = 0;
  std::vector<std::size_t> sizes_in_queue;
  std::uint32_t random = 12345;
  for (int step = 0; step < 20000; ++step) {
    random = random * 1103515245u + 12345u;
    if (!paused && (random >> 16) % 3 != 0) {
      const std::size_t size = (random >> 8) % (kSmall.message_bytes + 1);
      paused = queue.push_message(std::string(size, 'm')).full;
      sizes_in_queue.push_back(size);
      ++waiting;
      bytes += size;
    } else if (waiting > 0) {
      const Event event = queue.pop();
      ASSERT_EQ(event.text.size(), sizes_in_queue.front());
      sizes_in_queue.erase(sizes_in_queue.begin());
      --waiting;
      bytes -= event.text.size();
    }
    most_waiting = std::max(most_waiting, waiting);
    most_bytes = std::max(most_bytes, bytes);
  }
  EXPECT_LE(most_waiting, kSmall.messages);
  EXPECT_LE(most_bytes, kSmall.bytes);
  EXPECT_GT(most_bytes, kSmall.bytes - kSmall.message_bytes);  // the bound was reached
}

TEST(EventQueue, DroppingMessagesKeepsTheOtherEventsAndReportsRoom) {
  EventQueue queue(kSmall);
  int resumed = 0;
  queue.set_room_callback([&] { ++resumed; });
  queue.push({Event::kOpened, {}});
  for (int i = 0; i < 8; ++i) queue.push_message("m");
  queue.push({Event::kError, "broken"});
  EXPECT_EQ(queue.drop_messages(), 8u);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.pop().kind, Event::kOpened);
  const Event error = queue.pop();
  EXPECT_EQ(error.kind, Event::kError);
  EXPECT_EQ(error.text, "broken");
  EXPECT_FALSE(queue.push_message(std::string(40, 'm')).full);
}

}  // namespace
}  // namespace agent::link_io
