#include "http/connection_table.h"

#include <initializer_list>
#include <utility>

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
  if (idle_.Holds(entry)) return;
  Busy(entry);
  idle_.PushBack(entry, now);
}

void ConnectionTable::Part::InHead(Entry& entry, Clock::time_point now) {
  if (in_head_.Holds(entry)) return;
  Busy(entry);
  in_head_.PushBack(entry, now);
}

void ConnectionTable::Part::InBody(Entry& entry, Clock::time_point now) {
  if (in_body_.Holds(entry)) return;
  Busy(entry);
  in_body_.PushBack(entry, now);
}

void ConnectionTable::Part::Busy(Entry& entry) {
  idle_.Remove(entry);
  in_head_.Remove(entry);
  in_body_.Remove(entry);
}

const ConnectionTable::List* ConnectionTable::Part::OldestInExchange(bool heads_only) const {
  if (heads_only || !in_body_.front()) return in_head_.front() ? &in_head_ : nullptr;
  if (!in_head_.front()) return &in_body_;
  return in_head_.front_since() <= in_body_.front_since() ? &in_head_ : &in_body_;
}

ConnectionTable::Entry* ConnectionTable::Part::TakeRoom(Arrived arrived, Clock::time_point now,
                                                        Clock::duration grace, Room* room) {
  const List* longest = OldestInExchange(/*heads_only=*/false);
  const List* taken = nullptr;
  if (longest && longest->front_since() <= now - grace) {
    taken = longest;
    *room = Room::kStalled;
  } else if (idle_.front()) {
    taken = &idle_;
    *room = Room::kIdle;
  } else if (arrived != Arrived::kPartOfAHead) {
    taken = OldestInExchange(/*heads_only=*/arrived == Arrived::kAHead);
    *room = Room::kInExchange;
  }
  if (!taken) return nullptr;
  Entry* entry = taken->front();
  Busy(*entry);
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

std::optional<ConnectionTable::Choice> ConnectionTable::ChooseRoom(Arrived arrived,
                                                                   Clock::time_point now) const {
  // The part with the front waiting longest among the lists given.
  auto oldest = [&](std::initializer_list<List Part::*> lists)
      -> std::optional<std::pair<size_t, Clock::rep>> {
    std::optional<std::pair<size_t, Clock::rep>> found;
    for (size_t i = 0; i < parts_.size(); ++i) {
      for (List Part::*list : lists) {
        const Clock::rep since = ((*parts_[i]).*list).PublishedFrontSince();
        if (since != List::kNone && (!found || since < found->second)) found.emplace(i, since);
      }
    }
    return found;
  };
  const auto in_exchange = oldest({&Part::in_head_, &Part::in_body_});
  if (in_exchange && in_exchange->second <= (now - grace_).time_since_epoch().count()) {
    return Choice{in_exchange->first, Room::kStalled};
  }
  if (const auto idle = oldest({&Part::idle_})) return Choice{idle->first, Room::kIdle};
  if (arrived == Arrived::kAWholeRequest && in_exchange) {
    return Choice{in_exchange->first, Room::kInExchange};
  }
  if (arrived == Arrived::kAHead) {
    if (const auto in_head = oldest({&Part::in_head_})) {
      return Choice{in_head->first, Room::kInExchange};
    }
  }
  return std::nullopt;
}

}  // namespace ciconfig::http
