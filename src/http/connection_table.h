// The connections of one server as its connection cap sees them: which of them wait on their
// clients and since when, and so which one a new connection at the cap takes the place of.
// A connection waits on its client in one of two ways:
//  - idle: it waits for a request (its first or its next), or it closes after its last reply;
//    closing it loses nothing that was asked for;
//  - in an exchange: a request has begun and has not yet arrived whole, or a reply waits for
//    the client to take it. Past the grace it is stalled.
// A connection that waits on nothing but the server (it parses, its handler runs) is listed
// nowhere and never makes room.
// At the cap, a new connection takes the place of, in this order: the connection stalled
// longest; the connection idle longest; and, only when the new connection's request arrived
// whole with it, the connection longest in an exchange. Otherwise it is refused. An exchange
// stalled past the grace is surer to be of no use than a connection between requests, which
// is how real clients keep their pools; and a request that arrives whole can be answered at
// once, while the exchange it replaces has shown less in all its time, so a crowd that keeps
// sending a little and reconnecting holds no slot against it.
// Thread rules: each event loop has a part of its own, changed on that loop's thread only.
// When the front of a part's list changes, the time it began waiting is published in a relaxed
// atomic, for the accept loop to choose a part; the part confirms the choice on its own thread.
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
    // The connection waits on its client in an exchange; counted from `now` unless it already
    // waited in this exchange.
    void InExchange(Entry& entry, Clock::time_point now);
    // The connection waits on nothing but the server, or is going.
    void Busy(Entry& entry);
    // Takes off its list and returns the entry that makes room for a new connection, chosen
    // as ChooseRoom chooses among this part's connections, and sets `room` to its kind;
    // nullptr when none may.
    Entry* TakeRoom(bool arrived_whole, Clock::time_point now, Clock::duration grace, Room* room);
    // Takes off and returns the connection idle longest, if any: for a shutdown.
    Entry* TakeIdle();

   private:
    friend class ConnectionTable;
    List idle_;
    List in_exchange_;
  };

  // `grace`: how long a connection may wait in an exchange before it is stalled.
  ConnectionTable(size_t parts, Clock::duration grace);

  Part& part(size_t index) { return *parts_[index]; }
  Clock::duration grace() const { return grace_; }

  struct Choice {
    size_t part;
    Room room;
  };
  // The part and kind of connection that make room for a new connection at the cap, by the
  // published fronts; nullopt when none may. `arrived_whole`: the new connection's request
  // arrived whole with it. The part itself takes the connection (TakeRoom), by what it holds
  // by then.
  std::optional<Choice> ChooseRoom(bool arrived_whole, Clock::time_point now) const;

 private:
  const Clock::duration grace_;
  std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace ciconfig::http
