#include "agent/link/event_queue.h"

#include <utility>

namespace agent::link_io {

void EventQueue::push(Event event) {
  {
    platform::MutexLock lock(mutex_);
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void EventQueue::push_first(Event event) {
  {
    platform::MutexLock lock(mutex_);
    events_.push_front(std::move(event));
  }
  ready_.notify_one();
}

EventQueue::Fill EventQueue::push_message(std::string text) {
  Fill fill;
  {
    platform::MutexLock lock(mutex_);
    ++messages_;
    bytes_ += text.size();
    events_.push_back({Event::kMessage, std::move(text)});
    full_ = full_ || !fits_another();
    fill = {.full = full_, .messages = messages_, .bytes = bytes_};
  }
  ready_.notify_one();
  return fill;
}

Event EventQueue::pop() {
  bool room = false;
  Event event;
  {
    platform::MutexLock lock(mutex_);
    ready_.wait(lock.unique_lock(), [this]() REQUIRES(mutex_) { return !events_.empty(); });
    event = std::move(events_.front());
    events_.pop_front();
    if (event.kind == Event::kMessage) forget(event.text.size());
    room = take_room();
  }
  if (room && on_room_) on_room_();
  return event;
}

std::size_t EventQueue::drop_messages() {
  std::size_t dropped = 0;
  bool room = false;
  {
    platform::MutexLock lock(mutex_);
    dropped = std::erase_if(events_, [](const Event& e) { return e.kind == Event::kMessage; });
    messages_ = 0;
    bytes_ = 0;
    room = take_room();
  }
  if (room && on_room_) on_room_();
  return dropped;
}

void EventQueue::forget(std::size_t size) {
  --messages_;
  bytes_ -= size;
}

bool EventQueue::fits_another() const {
  return messages_ < bounds_.messages && bytes_ + bounds_.message_bytes <= bounds_.bytes;
}

bool EventQueue::take_room() {
  if (!full_ || messages_ > bounds_.messages / 2 || !fits_another()) return false;
  full_ = false;
  return true;
}

}  // namespace agent::link_io
