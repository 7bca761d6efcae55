// The connections of one server as its connection cap sees them: which of them wait on their
// clients and since when, and so which one a new connection at the cap takes the place of.
// A connection waits on its client in one of three ways:
//  - idle: it waits for a request (its first or its next), or it closes after its last reply;
//    closing it loses nothing that was asked for;
//  - in a head: a request has begun and its head has not yet arrived whole;
//  - in a body: a request's head has arrived and its body has not, or a reply waits for the
//    client to take it.
// Each wait in a head or a body counts from when it began; past the grace it is stalled. A
// connection that waits on nothing but the server (it parses, its handler runs) is listed
// nowhere and never makes room.
// At the cap, a new connection takes the place of, in this order: the connection stalled
// longest; the connection idle longest; and the one waiting longest in a head or a body when
// the new connection's request arrived whole with it, or in a head when its head did. Otherwise
// it is refused. A stalled exchange is surer to be of no use than a connection between
// requests, which is how real clients keep their pools; and a new connection that has sent in
// an instant more than another has in all its time goes before it, so a crowd that keeps
// sending a little and reconnecting holds no slot against real clients.
// Thread rules: each event loop has a part of its own, changed on that loop's thread only.
// When the front of a part's list changes, the time it began waiting is published in a relaxed
// atomic, for the accept loop to choose a part; the part then takes the connection on its own
// thread, by what it holds by then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace ciconfig::http {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // The kind of connection that makes room, in the order they are taken.
  enum class Room { kStalled, kIdle, kInExchange };

  // What a new connection had sent when it came.
  enum class Arrived { kPartOfAHead, kAHead, kAWholeRequest };

  class List;

  // A connection's place in its part: embedded in the server's connection, which must take
  // itself off (Busy) before it goes.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class List;
    List* list_ = nullptr;
    Entry* older_ = nullptr;
    Entry* newer_ = nullptr;
    Clock::time_point since_;
  };

  // Entries in the order they began waiting, the one waiting longest at the front. Each step
  // is O(1).
  class List {
   public:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

    void PushBack(Entry& entry, Clock::time_point since);
    void Remove(Entry& entry);
    bool Holds(const Entry& entry) const { return entry.list_ == this; }
    Entry* front() const { return front_; }
    Clock::time_point front_since() const { return front_->since_; }
    // When the front began waiting, or kNone; any thread.
    Clock::rep PublishedFrontSince() const { return front_since_.load(std::memory_order_relaxed); }

   private:
    void Publish();
    Entry* front_ = nullptr;
    Entry* back_ = nullptr;
    std::atomic<Clock::rep> front_since_{kNone};
  };

  // The connections of one event loop.
  class Part {
   public:
    // The connection waits for a request, or closes, from `now` on.
    void Idle(Entry& entry, Clock::time_point now);
    // The connection waits for the rest of a request's head, since `now` unless it already
    // does.
    void InHead(Entry& entry, Clock::time_point now);
    // The connection waits for the rest of a request's body or for its client to take a
    // reply, since `now` unless it already does.
    void InBody(Entry& entry, Clock::time_point now);
    // The connection waits on nothing but the server, or is going.
    void Busy(Entry& entry);
    // Takes off its list and returns the entry that makes room for a new connection that had
    // sent what `arrived` says, chosen as ChooseRoom chooses among this part's connections,
    // and sets `room` to its kind; nullptr when none may.
    Entry* TakeRoom(Arrived arrived, Clock::time_point now, Clock::duration grace, Room* room);
    // Takes off and returns the connection idle longest, if any: for a shutdown.
    Entry* TakeIdle();

   private:
    friend class ConnectionTable;
    // The list of the connection waiting longest in an exchange that `arrived` may replace,
    // or nullptr.
    const List* OldestInExchange(bool heads_only) const;
    List idle_;
    List in_head_;
    List in_body_;
  };

  // `grace`: how long a connection may wait in an exchange before it is stalled.
  ConnectionTable(size_t parts, Clock::duration grace);

  Part& part(size_t index) { return *parts_[index]; }
  Clock::duration grace() const { return grace_; }

  struct Choice {
    size_t part;
    Room room;
  };
  // The part and kind of connection that make room for a new connection at the cap that had
  // sent what `arrived` says, by the published fronts; nullopt when none may. The part itself
  // takes the connection (TakeRoom), by what it holds by then.
  std::optional<Choice> ChooseRoom(Arrived arrived, Clock::time_point now) const;

 private:
  const Clock::duration grace_;
  std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace ciconfig::http
