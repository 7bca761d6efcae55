#include "workflows/channels.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/ascii.h"
#include "common/quote.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {
namespace {

// Patterns longer than this are refused, which bounds what comparing two of them costs.
constexpr size_t kMaxPatternSize = 256;
constexpr size_t kMaxNameSize = 63;
constexpr size_t kMaxRefSize = 255;
// Aliases may repeat a node many times over; a file that unfolds into more nodes than this, or
// more bytes of text, is refused rather than expanded.
constexpr size_t kMaxNodes = 100'000;
constexpr size_t kMaxUnfoldedBytes = 4 << 20;

TextPosition FromMark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

// A node of the file, unfolded: aliases are copies of what they name.
struct Node {
  struct Entry;
  enum class Kind { kScalar, kSequence, kMapping } kind = Kind::kScalar;
  TextPosition at;
  std::string value;        // a scalar's text
  bool plain = false;       // a scalar without quotes or block style, whose text YAML may read as
                            // a boolean or null
  std::vector<Node> items;  // a sequence's
  std::vector<Entry> entries;  // a mapping's
};

struct Node::Entry {
  Node key;
  Node value;
};

// What a node unfolds into: its nodes and the bytes of their texts.
struct Weight {
  size_t nodes = 0;
  size_t bytes = 0;
  Weight& operator+=(const Weight& other) {
    nodes += other.nodes;
    bytes += other.bytes;
    return *this;
  }
};

Weight WeightOf(const Node& node) {
  Weight weight{1, node.value.size()};
  for (const Node& item : node.items) weight += WeightOf(item);
  for (const Node::Entry& entry : node.entries) {
    weight += WeightOf(entry.key);
    weight += WeightOf(entry.value);
  }
  return weight;
}

// Reads the one document of `text` into a node; nullopt with `fault` set otherwise.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : events_(text) {}

  std::optional<Node> Read(ChannelsFinding& fault) {
    std::optional<Node> document;
    for (const yaml_event_t* event = events_.Next(); event != nullptr; event = events_.Next()) {
      if (event->type == YAML_DOCUMENT_START_EVENT && document) {
        fault = {FromMark(event->start_mark), true,
                 "holds more than one YAML document; channels are one mapping"};
        return std::nullopt;
      }
      if (event->type == YAML_SCALAR_EVENT || event->type == YAML_SEQUENCE_START_EVENT ||
          event->type == YAML_MAPPING_START_EVENT || event->type == YAML_ALIAS_EVENT) {
        std::optional<Node> node = ReadNode(*event, fault);
        if (!node) return std::nullopt;
        document = std::move(node);
      }
    }
    if (events_.fault()) {
      fault = {events_.fault()->at, true, "not valid YAML: " + events_.fault()->message};
      return std::nullopt;
    }
    if (!document) {
      fault = {{}, true, "holds no YAML document; channels are a mapping with a list channels"};
      return std::nullopt;
    }
    return document;
  }

 private:
  std::optional<Node> ReadNode(const yaml_event_t& event, ChannelsFinding& fault) {
    if (++unfolded_.nodes > kMaxNodes) return TooLarge(FromMark(event.start_mark), fault);
    Node node;
    node.at = FromMark(event.start_mark);
    // The event is freed by the next one read: what it holds is copied now.
    std::string anchor;
    const auto anchor_of = [](const yaml_char_t* name) {
      return name != nullptr ? std::string(reinterpret_cast<const char*>(name)) : std::string();
    };
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          fault = {node.at, true, "alias *" + name + " names no anchor"};
          return std::nullopt;
        }
        unfolded_ += found->second.second;
        if (unfolded_.nodes > kMaxNodes || unfolded_.bytes > kMaxUnfoldedBytes) {
          return TooLarge(node.at, fault);
        }
        return found->second.first;
      }
      case YAML_SCALAR_EVENT:
        anchor = anchor_of(event.data.scalar.anchor);
        node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                          event.data.scalar.length);
        node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        break;
      case YAML_SEQUENCE_START_EVENT:
        anchor = anchor_of(event.data.sequence_start.anchor);
        node.kind = Node::Kind::kSequence;
        for (;;) {
          const yaml_event_t* next = events_.Next();
          if (next == nullptr) return Cut(fault);
          if (next->type == YAML_SEQUENCE_END_EVENT) break;
          std::optional<Node> item = ReadNode(*next, fault);
          if (!item) return std::nullopt;
          node.items.push_back(std::move(*item));
        }
        break;
      case YAML_MAPPING_START_EVENT:
        anchor = anchor_of(event.data.mapping_start.anchor);
        node.kind = Node::Kind::kMapping;
        for (;;) {
          const yaml_event_t* next = events_.Next();
          if (next == nullptr) return Cut(fault);
          if (next->type == YAML_MAPPING_END_EVENT) break;
          std::optional<Node> key = ReadNode(*next, fault);
          if (!key) return std::nullopt;
          next = events_.Next();
          if (next == nullptr) return Cut(fault);
          std::optional<Node> value = ReadNode(*next, fault);
          if (!value) return std::nullopt;
          node.entries.push_back(Node::Entry{std::move(*key), std::move(*value)});
        }
        break;
      default:
        return Cut(fault);
    }
    if (!anchor.empty()) anchors_[anchor] = {node, WeightOf(node)};
    return node;
  }

  std::optional<Node> Cut(ChannelsFinding& fault) {
    if (events_.fault()) {
      fault = {events_.fault()->at, true, "not valid YAML: " + events_.fault()->message};
    } else {
      fault = {{}, true, "not valid YAML: the text ends inside a collection"};
    }
    return std::nullopt;
  }

  std::optional<Node> TooLarge(const TextPosition& at, ChannelsFinding& fault) {
    fault = {at, true,
             "unfolds into more than " + std::to_string(kMaxNodes) + " nodes or " +
                 std::to_string(kMaxUnfoldedBytes >> 20) + " MiB of text"};
    return std::nullopt;
  }

  YamlEvents events_;
  std::map<std::string, std::pair<Node, Weight>> anchors_;
  Weight unfolded_;
};

bool IsNull(const Node& node) {
  return node.kind == Node::Kind::kScalar && node.plain &&
         (node.value.empty() || node.value == "~" || node.value == "null" || node.value == "Null" ||
          node.value == "NULL");
}

std::string KindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMapping:
      return "a mapping";
    case Node::Kind::kScalar:
      break;
  }
  return IsNull(node) ? "empty" : "a text";
}

bool IsNameCharacter(char c, bool first) {
  if (ascii::IsLower(c) || ascii::IsDigit(c)) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

// Why `name` cannot name a channel, or "".
std::string NameFault(std::string_view name) {
  if (name.empty()) return "a channel's name is empty";
  if (name.size() > kMaxNameSize) {
    return "channel name " + Quote(name) + " is longer than " + std::to_string(kMaxNameSize) +
           " characters";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameCharacter(name[i], i == 0)) {
      return "channel name " + Quote(name) +
             " may hold only lower-case letters, digits, \".\", \"_\" and \"-\", and begins with "
             "a letter or digit";
    }
  }
  if (name == kDefaultChannel) {
    return "channel name \"default\" is the followed branch's; choose another";
  }
  return "";
}

std::string RefFault(std::string_view ref) {
  if (ref.empty()) return "a channel's ref is empty";
  if (ref.size() > kMaxRefSize)
    return "ref is longer than " + std::to_string(kMaxRefSize) + " bytes";
  for (const char c : ref) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return "ref " + Quote(ref) + " holds a space or control character, which no git ref does";
    }
  }
  return "";
}

// Reads one channel; false when it has an error.
bool ReadChannel(const Node& node, ChannelEntry& channel, std::vector<ChannelsFinding>& findings) {
  const auto fail = [&](const TextPosition& at, std::string message) {
    findings.push_back({at, true, std::move(message)});
    return false;
  };
  if (node.kind != Node::Kind::kMapping) {
    return fail(node.at,
                "a channel is a mapping with name, ref and repositories, not " + KindName(node));
  }
  channel.at = node.at;
  bool ok = true;
  bool named = false;
  bool has_ref = false;
  std::set<std::string> seen;
  for (const auto& [key, value] : node.entries) {
    if (key.kind != Node::Kind::kScalar) {
      ok = fail(key.at, "a channel's keys are texts");
      continue;
    }
    if (!seen.insert(key.value).second) {
      ok = fail(key.at, "key " + Quote(key.value) + " is given twice");
      continue;
    }
    if (key.value == "name") {
      named = true;
      if (value.kind != Node::Kind::kScalar || IsNull(value)) {
        ok = fail(value.at, "name is a text, not " + KindName(value));
        continue;
      }
      if (std::string fault = NameFault(value.value); !fault.empty()) {
        ok = fail(value.at, std::move(fault));
        continue;
      }
      channel.name = value.value;
    } else if (key.value == "ref") {
      has_ref = true;
      if (value.kind != Node::Kind::kScalar || IsNull(value)) {
        ok = fail(value.at, "ref is a branch, a tag or a commit id, not " + KindName(value));
        continue;
      }
      if (std::string fault = RefFault(value.value); !fault.empty()) {
        ok = fail(value.at, std::move(fault));
        continue;
      }
      channel.ref = value.value;
      channel.ref_at = value.at;
    } else if (key.value == "repositories") {
      if (IsNull(value)) continue;
      if (value.kind != Node::Kind::kSequence) {
        ok = fail(value.at, "repositories is a list of patterns, not " + KindName(value));
        continue;
      }
      for (const Node& item : value.items) {
        if (item.kind != Node::Kind::kScalar || IsNull(item)) {
          ok = fail(item.at, "a pattern of repositories is a text, not " + KindName(item));
          continue;
        }
        if (std::string fault = PatternFault(item.value); !fault.empty()) {
          ok = fail(item.at, std::move(fault));
          continue;
        }
        if (item.value.find('/') == std::string::npos) {
          findings.push_back({item.at, false,
                              "pattern " + Quote(item.value) +
                                  " matches no repository: the CI server names them OWNER/NAME, "
                                  "and \"*\" stays within one of the two"});
        }
        channel.repositories.push_back(item.value);
        channel.repository_at.push_back(item.at);
      }
    } else if (key.value == "opt_in") {
      const bool yes =
          value.plain && (value.value == "true" || value.value == "True" || value.value == "TRUE");
      const bool no = value.plain &&
                      (value.value == "false" || value.value == "False" || value.value == "FALSE");
      if (value.kind != Node::Kind::kScalar || (!yes && !no)) {
        ok = fail(value.at, "opt_in is true or false");
        continue;
      }
      channel.opt_in = yes;
    } else {
      findings.push_back({key.at, false,
                          "unknown key " + Quote(key.value) +
                              " of a channel is ignored (name, ref, repositories, opt_in)"});
    }
  }
  if (!named) ok = fail(node.at, "a channel needs a name");
  if (!has_ref) {
    ok = fail(node.at, "channel " + (channel.name.empty() ? "" : Quote(channel.name) + " ") +
                           "needs a ref: a branch, a tag or a full commit id");
  }
  return ok;
}

// Reads a set "[...]" at `p[at]` ('[' there): whether `c` is in it, and where the set ends (one
// past ']'); nullopt for an unclosed set.
struct SetMatch {
  bool matches = false;
  size_t end = 0;
};
std::optional<SetMatch> ReadSet(std::string_view p, size_t at, char c) {
  size_t i = at + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool in = false;
  bool first = true;
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char low = p[i];
    if (low == '\\' && i + 1 < p.size()) low = p[++i];
    char high = low;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      high = p[i + 2];
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high)) in = true;
    ++i;
  }
  if (i >= p.size()) return std::nullopt;
  // Like "*" and "?", a set never stands for the separator of the two names.
  return SetMatch{c != '/' && in != negate, i + 1};
}

// Matches one pattern character (not '*') at `p[pi]` against `c`: whether it does, and the
// pattern's length consumed.
bool MatchOne(std::string_view p, size_t pi, char c, size_t& length) {
  if (p[pi] == '?') {
    length = 1;
    return c != '/';
  }
  if (p[pi] == '[') {
    const std::optional<SetMatch> set = ReadSet(p, pi, c);
    if (set) {
      length = set->end - pi;
      return set->matches;
    }
    // An unclosed '[' stands for itself (PatternFault refuses it in a file).
  }
  if (p[pi] == '\\' && pi + 1 < p.size()) {
    length = 2;
    return p[pi + 1] == c;
  }
  length = 1;
  return p[pi] == c;
}

// A pattern as a list of tokens, for comparing two patterns.
struct Token {
  enum class Kind { kLiteral, kAny, kStar, kSet } kind;
  char literal = 0;
  std::string_view set;  // the set's text, "[...]"
};

std::vector<Token> Tokens(std::string_view p) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      // "**" stands for what "*" does.
      if (tokens.empty() || tokens.back().kind != Token::Kind::kStar) {
        tokens.push_back({Token::Kind::kStar, 0, {}});
      }
      ++i;
    } else if (p[i] == '?') {
      tokens.push_back({Token::Kind::kAny, 0, {}});
      ++i;
    } else if (p[i] == '[' && ReadSet(p, i, 'a')) {
      const size_t end = ReadSet(p, i, 'a')->end;
      tokens.push_back({Token::Kind::kSet, 0, p.substr(i, end - i)});
      i = end;
    } else if (p[i] == '\\' && i + 1 < p.size()) {
      tokens.push_back({Token::Kind::kLiteral, p[i + 1], {}});
      i += 2;
    } else {
      tokens.push_back({Token::Kind::kLiteral, p[i], {}});
      ++i;
    }
  }
  return tokens;
}

}  // namespace

std::string ChannelsFile::FirstError() const {
  for (const ChannelsFinding& finding : findings) {
    if (!finding.error) continue;
    return std::string(kChannelsFile) + ":" + std::to_string(finding.at.line) + ":" +
           std::to_string(finding.at.column) + ": " + finding.message;
  }
  return "";
}

ChannelsFile ParseChannels(std::string_view text) {
  ChannelsFile file;
  ChannelsFinding fault;
  DocumentReader reader(text);
  const std::optional<Node> document = reader.Read(fault);
  if (!document) {
    file.findings.push_back(std::move(fault));
    return file;
  }
  const auto fail = [&](const TextPosition& at, std::string message) {
    file.findings.push_back({at, true, std::move(message)});
  };
  if (document->kind != Node::Kind::kMapping) {
    fail(document->at,
         "the top level is " + KindName(*document) + ", not a mapping with a list channels");
    return file;
  }
  const Node* list = nullptr;
  for (const auto& [key, value] : document->entries) {
    if (key.kind == Node::Kind::kScalar && key.value == "channels") {
      if (list != nullptr) {
        fail(key.at, "key \"channels\" is given twice");
        return file;
      }
      list = &value;
    } else {
      file.findings.push_back({key.at, false,
                               "unknown key " +
                                   (key.kind == Node::Kind::kScalar ? Quote(key.value) : "") +
                                   " at the top level is ignored (channels)"});
    }
  }
  if (list == nullptr) {
    fail(document->at, "no key \"channels\": the file lists its channels under it");
    return file;
  }
  if (IsNull(*list)) return file;
  if (list->kind != Node::Kind::kSequence) {
    fail(list->at, "channels is a list of channels, not " + KindName(*list));
    return file;
  }
  if (list->items.size() > kMaxChannels) {
    fail(list->items[kMaxChannels].at,
         "more than " + std::to_string(kMaxChannels) + " channels; the most a file may name");
    return file;
  }
  std::vector<ChannelEntry> channels;
  std::map<std::string, TextPosition> names;
  bool ok = true;
  for (const Node& item : list->items) {
    ChannelEntry channel;
    if (!ReadChannel(item, channel, file.findings)) {
      ok = false;
      continue;
    }
    if (const auto [it, added] = names.emplace(channel.name, channel.at); !added) {
      fail(channel.at, "channel " + Quote(channel.name) + " is named twice (first at line " +
                           std::to_string(it->second.line) + ")");
      ok = false;
      continue;
    }
    channels.push_back(std::move(channel));
  }
  std::stable_sort(file.findings.begin(), file.findings.end(),
                   [](const ChannelsFinding& a, const ChannelsFinding& b) {
                     return std::pair(a.at.line, a.at.column) < std::pair(b.at.line, b.at.column);
                   });
  if (ok) file.channels = std::move(channels);
  return file;
}

std::string PatternFault(std::string_view pattern) {
  if (pattern.empty()) return "a pattern of repositories is empty";
  if (pattern.size() > kMaxPatternSize) {
    return "pattern is longer than " + std::to_string(kMaxPatternSize) + " bytes";
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c <= ' ' || c == 0x7f) {
      return "pattern " + Quote(pattern) +
             " holds a space or control character, which no repository name does";
    }
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return "pattern " + Quote(pattern) + " ends in \"\\\"";
      ++i;
    } else if (pattern[i] == '[') {
      const std::optional<SetMatch> set = ReadSet(pattern, i, 'a');
      if (!set) return "pattern " + Quote(pattern) + " opens a set \"[\" that it does not close";
      i = set->end - 1;
    }
  }
  return "";
}

bool MatchesRepository(std::string_view pattern, std::string_view name) {
  // The usual glob walk with one way back, to just after the last "*": the stars before it can
  // only have matched less. A "*" never stretches over a "/", and once it meets one nothing
  // earlier can stretch over it either.
  size_t pi = 0;
  size_t ni = 0;
  size_t star_p = std::string_view::npos;
  size_t star_n = 0;
  while (ni < name.size()) {
    if (pi < pattern.size()) {
      if (pattern[pi] == '*') {
        star_p = ++pi;
        star_n = ni;
        continue;
      }
      size_t length = 1;
      if (MatchOne(pattern, pi, name[ni], length)) {
        pi += length;
        ++ni;
        continue;
      }
    }
    if (star_p != std::string_view::npos && name[star_n] != '/') {
      ni = ++star_n;
      pi = star_p;
      continue;
    }
    return false;
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

bool PatternCovers(std::string_view wider, std::string_view narrower) {
  const std::vector<Token> w = Tokens(wider);
  const std::vector<Token> n = Tokens(narrower);
  // covered[i][j]: every name of narrower's tokens from i on is a name of wider's from j on.
  // Computed from the ends backwards; sound (a yes is always right), and exact for patterns
  // without sets.
  std::vector<std::vector<char>> covered(n.size() + 1, std::vector<char>(w.size() + 1, 0));
  for (size_t j = w.size() + 1; j-- > 0;) {
    covered[n.size()][j] =
        j == w.size() || (w[j].kind == Token::Kind::kStar && covered[n.size()][j + 1]);
  }
  for (size_t i = n.size(); i-- > 0;) {
    for (size_t j = w.size() + 1; j-- > 0;) {
      bool yes = false;
      const Token& t = n[i];
      if (j < w.size()) {
        const Token& u = w[j];
        switch (u.kind) {
          case Token::Kind::kStar:
            // The star of wider matches nothing more, or also what t stands for (t never
            // stands for "/" but as a literal).
            yes = covered[i][j + 1] ||
                  (!(t.kind == Token::Kind::kLiteral && t.literal == '/') && covered[i + 1][j]);
            break;
          case Token::Kind::kAny:
            yes = t.kind != Token::Kind::kStar &&
                  !(t.kind == Token::Kind::kLiteral && t.literal == '/') && covered[i + 1][j + 1];
            break;
          case Token::Kind::kLiteral:
            yes =
                t.kind == Token::Kind::kLiteral && t.literal == u.literal && covered[i + 1][j + 1];
            break;
          case Token::Kind::kSet:
            yes = ((t.kind == Token::Kind::kSet && t.set == u.set) ||
                   (t.kind == Token::Kind::kLiteral && ReadSet(u.set, 0, t.literal)->matches)) &&
                  covered[i + 1][j + 1];
            break;
        }
      }
      covered[i][j] = yes;
    }
  }
  return covered[0][0] != 0;
}

ChannelMatcher::ChannelMatcher(std::vector<std::vector<std::string>> patterns)
    : patterns_(std::move(patterns)) {}

uint16_t ChannelMatcher::MatchAnew(std::string_view full_name) const {
  for (size_t c = 0; c < patterns_.size(); ++c) {
    for (const std::string& pattern : patterns_[c]) {
      if (MatchesRepository(pattern, full_name)) return static_cast<uint16_t>(c);
    }
  }
  return kNone;
}

std::optional<size_t> ChannelMatcher::Match(std::string_view full_name) const {
  if (patterns_.empty()) return std::nullopt;
  const size_t hash = NameHash{}(full_name);
  // The map's own buckets take the hash's low bits; the shard takes high ones.
  Shard& shard = shards_[(hash >> 48) % kShards];
  uint16_t channel = kNone;
  {
    std::lock_guard lock(shard.mutex);
    if (const auto found = shard.channel_of.find(full_name); found != shard.channel_of.end()) {
      channel = found->second;
      return channel == kNone ? std::nullopt : std::optional<size_t>(channel);
    }
  }
  channel = MatchAnew(full_name);
  {
    std::lock_guard lock(shard.mutex);
    // A full shard lets one name go, whichever comes first: the bound holds, and a name that
    // comes back is matched again.
    if (shard.channel_of.size() >= kPerShard) shard.channel_of.erase(shard.channel_of.begin());
    shard.channel_of.emplace(std::string(full_name), channel);
  }
  return channel == kNone ? std::nullopt : std::optional<size_t>(channel);
}

size_t ChannelMatcher::remembered() const {
  size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    count += shard.channel_of.size();
  }
  return count;
}

Result<std::optional<std::string>> ReadChannelsFile(const std::string& work_tree) {
  return ReadWorkTreeFile(work_tree, kChannelsFile, kMaxChannelsFileSize, "channels.yaml");
}

}  // namespace ciconfig::workflows
