#include "http/connection_table.h"

namespace ciconfig::http {

void ConnectionTable::List::PushBack(Entry& entry, Clock::time_point since) {
  entry.list_ = this;
  entry.since_ = since;
  entry.older_ = back_;
  entry.newer_ = nullptr;
  if (back_) {
    back_->newer_ = &entry;
  } else {
    front_ = &entry;
    Publish();
  }
  back_ = &entry;
}

void ConnectionTable::List::Remove(Entry& entry) {
  if (entry.list_ != this) return;
  entry.list_ = nullptr;
  (entry.newer_ ? entry.newer_->older_ : back_) = entry.older_;
  if (entry.older_) {
    entry.older_->newer_ = entry.newer_;
  } else {
    front_ = entry.newer_;
    Publish();
  }
}

void ConnectionTable::List::Publish() {
  front_since_.store(front_ ? front_->since_.time_since_epoch().count() : kNone,
                     std::memory_order_relaxed);
}

void ConnectionTable::Part::Idle(Entry& entry, Clock::time_point now) {
  in_exchange_.Remove(entry);
  if (!idle_.Holds(entry)) idle_.PushBack(entry, now);
}

void ConnectionTable::Part::InExchange(Entry& entry, Clock::time_point now) {
  idle_.Remove(entry);
  if (!in_exchange_.Holds(entry)) in_exchange_.PushBack(entry, now);
}

void ConnectionTable::Part::Busy(Entry& entry) {
  idle_.Remove(entry);
  in_exchange_.Remove(entry);
}

ConnectionTable::Entry* ConnectionTable::Part::TakeRoom(bool arrived_whole, Clock::time_point now,
                                                        Clock::duration grace, Room* room) {
  Entry* entry = nullptr;
  if (in_exchange_.front() && in_exchange_.front_since() <= now - grace) {
    entry = in_exchange_.front();
    *room = Room::kStalled;
  } else if (idle_.front()) {
    entry = idle_.front();
    *room = Room::kIdle;
  } else if (arrived_whole && in_exchange_.front()) {
    entry = in_exchange_.front();
    *room = Room::kInExchange;
  }
  if (entry) Busy(*entry);
  return entry;
}

ConnectionTable::Entry* ConnectionTable::Part::TakeIdle() {
  Entry* entry = idle_.front();
  if (entry) idle_.Remove(*entry);
  return entry;
}

ConnectionTable::ConnectionTable(size_t parts, Clock::duration grace) : grace_(grace) {
  for (size_t i = 0; i < parts; ++i) parts_.push_back(std::make_unique<Part>());
}

std::optional<ConnectionTable::Choice> ConnectionTable::ChooseRoom(bool arrived_whole,
                                                                   Clock::time_point now) const {
  // The part whose list of each kind has the front waiting longest.
  auto oldest = [&](List Part::*list) -> std::optional<std::pair<size_t, Clock::rep>> {
    std::optional<std::pair<size_t, Clock::rep>> found;
    for (size_t i = 0; i < parts_.size(); ++i) {
      const Clock::rep since = ((*parts_[i]).*list).PublishedFrontSince();
      if (since != List::kNone && (!found || since < found->second)) found.emplace(i, since);
    }
    return found;
  };
  const auto in_exchange = oldest(&Part::in_exchange_);
  if (in_exchange && in_exchange->second <= (now - grace_).time_since_epoch().count()) {
    return Choice{in_exchange->first, Room::kStalled};
  }
  if (const auto idle = oldest(&Part::idle_)) return Choice{idle->first, Room::kIdle};
  if (in_exchange && arrived_whole) return Choice{in_exchange->first, Room::kInExchange};
  return std::nullopt;
}

}  // namespace ciconfig::http
