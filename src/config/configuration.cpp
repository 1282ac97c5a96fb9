// The configuration decoder: walks libyaml's document tree into the record.
//
// A syntax error stops the decoding at once; a value of the wrong kind does
// not: every such problem is collected with its line, and the text lists them
// all. Keys are matched exactly, unknown keys are skipped without a look at
// what lies below them, and a later duplicate key replaces the earlier value.
// The walk follows the record's fixed shape, so an alias that refers back to
// its own anchor cannot send it round in circles.
//
// Every mapping is read with its merge key "<<" applied: the value, a mapping
// or a list of mappings, lends its keys to the mapping that holds it. Keys
// written in the mapping win over merged ones, and among a list the earlier
// mapping wins. The merge is shallow, as YAML 1.1 defines it: a merged group
// replaces a group of the same key whole. A merged value keeps its own line in
// error texts, and the key path of the place it was merged into.
#include "config/configuration.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <yaml.h>

#include "base/natsurl.h"
#include "config/yamlvalue.h"
#include "log/log.h"

namespace orlim {
namespace {

// A client of a port with a send timeout has a bounded backlog even when none
// is written: without one, a client that keeps taking a trickle would grow it
// without end.
void applyDefaultBacklogs(Configuration& c) {
  for (BroadcastConfig& b : c.bcast) {
    if (b.sendTimeout > 0 && b.maxBacklog == 0) b.maxBacklog = kDefaultMaxBacklog;
  }
  auto& connection = c.connection;
  if (connection.controlSendTimeout > 0 && connection.controlMaxBacklog == 0) {
    connection.controlMaxBacklog = kDefaultMaxBacklog;
  }
}

class Decoder {
 public:
  explicit Decoder(yaml_document_t& document) : document_(document) {}

  void decode(yaml_node_t* root, Configuration& config);
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  using PairHandler = std::function<void(std::string_view key, yaml_node_t* value)>;
  struct Pair {
    yaml_node_t* key;
    yaml_node_t* value;
  };
  using Pairs = std::vector<Pair>;

  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

  static std::string_view scalar(const yaml_node_t* n) {
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
  }
  static bool isPlain(const yaml_node_t* n) {
    return n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  }
  static bool isNull(const yaml_node_t* n) { return isPlain(n) && yaml::isNullWord(scalar(n)); }

  // `shown`: the characters of a scalar shown whole; a longer one is cut.
  void typeError(const yaml_node_t* n, std::string_view kind, std::string_view path,
                 std::size_t shown = 10);
  // Calls `handle` for each key: value pair, merged ones included; false after
  // a type error.
  bool mapping(yaml_node_t* n, std::string_view path, const PairHandler& handle);
  // The pairs of a mapping with its merge key applied: the merged pairs that
  // no key of its own overrides, then its own pairs in order (so that a later
  // duplicate still wins). Worked out once per node.
  const Pairs& pairsOf(yaml_node_t* n, std::string_view path, int depth);
  // The pairs that a merge key's value lends: each mapping's pairs, minus the
  // keys that an earlier mapping of the list already lent.
  const Pairs& mergedFrom(yaml_node_t* n, std::string_view path, int depth);
  void text(yaml_node_t* n, std::string_view path, std::string& out);
  void boolean(yaml_node_t* n, std::string_view path, bool& out);
  void integer(yaml_node_t* n, std::string_view path, std::int64_t& out);
  bool durationValue(yaml_node_t* n, std::int64_t& out);
  void duration(yaml_node_t* n, std::string_view path, std::int64_t& out);
  void limitDuration(yaml_node_t* n, std::string_view path, std::int64_t& out);
  void positiveDuration(yaml_node_t* n, std::string_view path, std::int64_t& out);
  bool sizeValue(yaml_node_t* n, std::optional<std::uint64_t>& out);
  void size(yaml_node_t* n, std::string_view path, std::uint64_t& out);
  void backlog(yaml_node_t* n, std::string_view path, std::uint64_t& out);
  void count(yaml_node_t* n, std::string_view path, std::uint64_t& out);
  void allowList(yaml_node_t* n, std::string_view path, std::optional<AllowList>& out);
  void textList(yaml_node_t* n, std::string_view path, std::vector<std::string>& out);
  void broadcasts(yaml_node_t* n, std::vector<BroadcastConfig>& out);
  void natsGroup(yaml_node_t* n, Configuration::NatsGroup& out);
  void connectionGroup(yaml_node_t* n, Configuration::ConnectionGroup& out);
  void dumpGroup(yaml_node_t* n, Configuration::DumpGroup& out);
  void syslogGroup(yaml_node_t* n, Configuration::SyslogGroup& out);

  yaml_document_t& document_;
  std::vector<std::string> errors_;
  std::map<const yaml_node_t*, Pairs> pairs_;
  std::map<const yaml_node_t*, Pairs> merged_;
  std::set<const yaml_node_t*> open_;  // mappings whose pairs are being worked out
};

// Chains of merges deeper than this are refused, as deep nesting is: no
// configuration needs them, and each level is a level of recursion.
constexpr int kMaxMergeDepth = 100;

// A plain "<<" key, or one tagged !!merge; a quoted "<<" is an ordinary key.
bool isMergeKey(const yaml_node_t* key) {
  if (key->type != YAML_SCALAR_NODE) return false;
  const char* tag = reinterpret_cast<const char*>(key->tag);
  if (tag != nullptr && std::string_view(tag) == "tag:yaml.org,2002:merge") return true;
  const std::string_view value{reinterpret_cast<const char*>(key->data.scalar.value),
                               key->data.scalar.length};
  return key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && yaml::isMergeKey(value);
}

// The value as it appears in an error line: its YAML kind and, for a scalar,
// the value itself, cut after `shown` - 3 characters when longer than `shown`.
std::string describe(const yaml_node_t* n, std::size_t shown) {
  if (n->type == YAML_SEQUENCE_NODE) return "!!seq";
  if (n->type == YAML_MAPPING_NODE) return "!!map";
  std::string_view value{reinterpret_cast<const char*>(n->data.scalar.value),
                         n->data.scalar.length};
  std::string_view tag = "!!str";
  if (n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
    switch (yaml::resolve(value)) {
      case yaml::Kind::Null:
        tag = "!!null";
        break;
      case yaml::Kind::Bool:
        tag = "!!bool";
        break;
      case yaml::Kind::Int:
        tag = "!!int";
        break;
      case yaml::Kind::Float:
        tag = "!!float";
        break;
      case yaml::Kind::Text:
        break;
    }
  }
  std::size_t chars = 0, cut = value.size();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (++chars == shown - 2) cut = i;
  }
  const std::string text =
      chars > shown ? std::string(value.substr(0, cut)) + "..." : std::string(value);
  return std::string(tag) + " " + log::quote(text);
}

void Decoder::typeError(const yaml_node_t* n, std::string_view kind, std::string_view path,
                        std::size_t shown) {
  errors_.push_back("line " + std::to_string(n->start_mark.line + 1) + ": cannot decode " +
                    describe(n, shown) + " as " + std::string(kind) + " (" + std::string(path) +
                    ")");
}

bool Decoder::mapping(yaml_node_t* n, std::string_view path, const PairHandler& handle) {
  if (n->type != YAML_MAPPING_NODE) {
    typeError(n, "a mapping", path);
    return false;
  }
  // The handlers decode nested mappings, which add to the cache; entries of a
  // std::map stay where they are meanwhile.
  for (const Pair& pair : pairsOf(n, path, 0)) handle(scalar(pair.key), pair.value);
  return true;
}

const Decoder::Pairs& Decoder::pairsOf(yaml_node_t* n, std::string_view path, int depth) {
  static const Pairs kNone;
  if (auto it = pairs_.find(n); it != pairs_.end()) return it->second;
  const std::string where = "line " + std::to_string(n->start_mark.line + 1) + ": ";
  if (depth > kMaxMergeDepth) {
    errors_.push_back(where + "merges nested deeper than " + std::to_string(kMaxMergeDepth) +
                      " levels (" + std::string(path) + ")");
    return pairs_[n];
  }
  if (!open_.insert(n).second) {
    errors_.push_back(where + "a mapping merged into itself (" + std::string(path) + ")");
    return kNone;
  }
  Pairs own;
  yaml_node_t* merge = nullptr;
  for (yaml_node_pair_t* pair = n->data.mapping.pairs.start; pair < n->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* key = node(pair->key);
    yaml_node_t* value = node(pair->value);
    if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) continue;
    if (isMergeKey(key)) {
      merge = value;  // a second merge key replaces the first, as any later duplicate does
    } else {
      own.push_back({key, value});
    }
  }
  Pairs all;
  if (merge != nullptr) {
    std::set<std::string_view> written;
    for (const Pair& p : own) written.insert(scalar(p.key));
    for (const Pair& p : mergedFrom(merge, path, depth + 1)) {
      if (!written.contains(scalar(p.key))) all.push_back(p);
    }
  }
  all.insert(all.end(), own.begin(), own.end());
  open_.erase(n);
  return pairs_[n] = std::move(all);
}

const Decoder::Pairs& Decoder::mergedFrom(yaml_node_t* n, std::string_view path, int depth) {
  if (auto it = merged_.find(n); it != merged_.end()) return it->second;
  const std::string mergePath = "merge key of " + std::string(path);
  std::vector<yaml_node_t*> sources;
  if (n->type == YAML_MAPPING_NODE) {
    sources.push_back(n);
  } else if (n->type == YAML_SEQUENCE_NODE) {
    for (yaml_node_item_t* item = n->data.sequence.items.start; item < n->data.sequence.items.top;
         ++item) {
      yaml_node_t* entry = node(*item);
      if (entry == nullptr) continue;
      if (entry->type != YAML_MAPPING_NODE) {
        typeError(entry, "a mapping to merge", mergePath);
      } else if (std::find(sources.begin(), sources.end(), entry) == sources.end()) {
        sources.push_back(entry);  // the same mapping twice lends nothing more
      }
    }
  } else {
    typeError(n, "a mapping or a list of mappings to merge", mergePath);
  }
  Pairs lent;
  std::set<std::string_view> taken;
  for (yaml_node_t* source : sources) {
    std::vector<std::string_view> keys;
    for (const Pair& p : pairsOf(source, path, depth)) {
      if (taken.contains(scalar(p.key))) continue;
      lent.push_back(p);
      keys.push_back(scalar(p.key));
    }
    taken.insert(keys.begin(), keys.end());
  }
  return merged_[n] = std::move(lent);
}

void Decoder::text(yaml_node_t* n, std::string_view path, std::string& out) {
  if (isNull(n)) {
    out.clear();
  } else if (n->type == YAML_SCALAR_NODE) {
    out = scalar(n);
  } else {
    typeError(n, "a text", path);
  }
}

void Decoder::boolean(yaml_node_t* n, std::string_view path, bool& out) {
  if (isNull(n)) {
    out = false;
    return;
  }
  std::optional<bool> value;
  if (isPlain(n)) value = yaml::truthWord(scalar(n));
  if (value) {
    out = *value;
  } else {
    typeError(n, "a boolean", path);
  }
}

void Decoder::integer(yaml_node_t* n, std::string_view path, std::int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  std::optional<yaml::Number> number;
  if (isPlain(n)) number = yaml::parseNumber(scalar(n));
  if (number && number->inRange) {
    out = number->whole;
  } else {
    typeError(n, "an integer", path);
  }
}

// A number is milliseconds; a text in duration notation is converted to
// milliseconds (2s is 2000), since milliseconds are what the users take.
bool Decoder::durationValue(yaml_node_t* n, std::int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return true;
  }
  if (n->type != YAML_SCALAR_NODE) return false;
  if (isPlain(n)) {
    std::optional<yaml::Number> number = yaml::parseNumber(scalar(n));
    if (number && !number->isNaN) {
      out = yaml::saturateDuration(number->whole);
      return true;
    }
  }
  // A number written in quotation marks is a text without a unit, so no duration.
  std::optional<std::int64_t> millis = yaml::parseDurationMillis(scalar(n));
  if (millis) out = *millis;
  return millis.has_value();
}

void Decoder::duration(yaml_node_t* n, std::string_view path, std::int64_t& out) {
  if (!durationValue(n, out)) typeError(n, "a duration", path);
}

// A duration as above for a limit; a negative one is refused rather than taken as none,
// since whoever writes a limit means one.
void Decoder::limitDuration(yaml_node_t* n, std::string_view path, std::int64_t& out) {
  std::int64_t millis = 0;
  if (durationValue(n, millis) && millis >= 0) {
    out = millis;
  } else {
    typeError(n, "a non-negative duration", path);
  }
}

// A duration that must be longer than nothing: 0 and negative ones are
// refused, since a limit of no time at all would remove every file it limits.
// A null leaves the field at 0, which the caller reads as absent.
void Decoder::positiveDuration(yaml_node_t* n, std::string_view path, std::int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  std::int64_t millis = 0;
  if (durationValue(n, millis) && millis > 0) {
    out = millis;
  } else {
    typeError(n, "a positive duration", path);
  }
}

// A size: a plain integer is bytes, a text takes a unit (4MiB). True with
// `out` set for a null (to nothing) or a size; false for anything else.
bool Decoder::sizeValue(yaml_node_t* n, std::optional<std::uint64_t>& out) {
  out.reset();
  if (isNull(n)) return true;
  if (n->type != YAML_SCALAR_NODE) return false;
  std::optional<yaml::Number> number;
  if (isPlain(n)) number = yaml::parseNumber(scalar(n));
  if (number) {
    // A plain number must be a whole one: 1.5 bytes, 1e6 or .inf are no size.
    if (number->isInteger && number->inRange && number->whole >= 0) {
      out = static_cast<std::uint64_t>(number->whole);
    }
  } else {
    out = yaml::parseSizeBytes(scalar(n));
  }
  return out.has_value();
}

// A size of 0 or more; a null or 0 leaves the field at 0, which the caller reads as none.
void Decoder::size(yaml_node_t* n, std::string_view path, std::uint64_t& out) {
  std::optional<std::uint64_t> bytes;
  if (sizeValue(n, bytes)) {
    out = bytes.value_or(0);
  } else {
    typeError(n, "a size", path);
  }
}

// A size as above for a limit. A null leaves the field at 0, which the caller
// reads as absent; a limit of 0 bytes would drop every client at its first
// frame (or remove every file), so it is refused.
void Decoder::backlog(yaml_node_t* n, std::string_view path, std::uint64_t& out) {
  std::optional<std::uint64_t> bytes;
  if (sizeValue(n, bytes) && (!bytes || *bytes >= 1)) {
    out = bytes.value_or(0);
  } else {
    typeError(n, "a size of at least 1 byte", path);
  }
}

// A plain integer, not negative; a fraction is refused rather than cut.
void Decoder::count(yaml_node_t* n, std::string_view path, std::uint64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  std::optional<yaml::Number> number;
  if (isPlain(n)) number = yaml::parseNumber(scalar(n));
  if (number && number->isInteger && number->inRange && number->whole >= 0) {
    out = static_cast<std::uint64_t>(number->whole);
  } else {
    typeError(n, "a non-negative integer", path);
  }
}

// A null is the key left out (every peer); an empty list lets nobody in. Each
// entry that is no address or prefix is an error of its own, shown whole.
void Decoder::allowList(yaml_node_t* n, std::string_view path, std::optional<AllowList>& out) {
  out.reset();
  if (isNull(n)) return;
  if (n->type != YAML_SEQUENCE_NODE) {
    typeError(n, "a list of addresses", path);
    return;
  }
  AllowList& list = out.emplace();
  for (yaml_node_item_t* item = n->data.sequence.items.start; item < n->data.sequence.items.top;
       ++item) {
    yaml_node_t* entry = node(*item);
    if (entry == nullptr) continue;
    if (entry->type != YAML_SCALAR_NODE || isNull(entry) || !list.add(scalar(entry))) {
      typeError(entry, "an address or prefix", path, 64);
    }
  }
}

void Decoder::textList(yaml_node_t* n, std::string_view path, std::vector<std::string>& out) {
  out.clear();
  if (isNull(n)) return;
  if (n->type != YAML_SEQUENCE_NODE) {
    typeError(n, "a list of texts", path);
    return;
  }
  for (yaml_node_item_t* item = n->data.sequence.items.start; item < n->data.sequence.items.top;
       ++item) {
    yaml_node_t* entry = node(*item);
    if (entry == nullptr) continue;
    text(entry, path, out.emplace_back());
  }
}

void Decoder::broadcasts(yaml_node_t* n, std::vector<BroadcastConfig>& out) {
  out.clear();
  if (isNull(n)) return;
  if (n->type != YAML_SEQUENCE_NODE) {
    typeError(n, "a list of broadcast entries", "broadcasts");
    return;
  }
  for (yaml_node_item_t* item = n->data.sequence.items.start; item < n->data.sequence.items.top;
       ++item) {
    yaml_node_t* entry = node(*item);
    if (entry == nullptr) continue;
    BroadcastConfig& b = out.emplace_back();
    if (isNull(entry)) continue;  // an empty entry: no host, no filter
    mapping(entry, "broadcasts[]", [&](std::string_view key, yaml_node_t* value) {
      if (key == "host") {
        text(value, "broadcasts[].host", b.host);
        b.hostLine = static_cast<int>(value->start_mark.line) + 1;
      }
      if (key == "filter") textList(value, "broadcasts[].filter", b.filter);
      if (key == "sendTimeout") limitDuration(value, "broadcasts[].sendTimeout", b.sendTimeout);
      if (key == "maxBacklog") backlog(value, "broadcasts[].maxBacklog", b.maxBacklog);
      if (key == "maxClients") count(value, "broadcasts[].maxClients", b.maxClients);
      if (key == "allow") allowList(value, "broadcasts[].allow", b.allow);
    });
  }
}

// A subject prefix: dot-separated tokens, none empty, without the wildcards
// or white space that would make every published subject something else.
bool isSubjectPrefix(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    return ch == '*' || ch == '>' || static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
  });
}

// A stream name is one token: the server refuses dots, wildcards, separators and spaces.
bool isStreamName(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    return ch == '.' || ch == '*' || ch == '>' || ch == '/' || ch == '\\' ||
           static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
  });
}

void Decoder::natsGroup(yaml_node_t* n, Configuration::NatsGroup& out) {
  out = {};
  if (isNull(n)) return;
  mapping(n, "nats", [&](std::string_view k, yaml_node_t* v) {
    if (k == "url") {
      const std::size_t before = errors_.size();
      text(v, "nats.url", out.url);
      if (errors_.size() != before || out.url.empty()) return;
      if (const std::string error = natsUrlsError(out.url); !error.empty()) {
        errors_.push_back("line " + std::to_string(v->start_mark.line + 1) +
                          ": cannot decode nats.url: " + error);
      }
    }
    if (k == "subject") {
      std::string subject;
      text(v, "nats.subject", subject);
      if (subject.empty()) {
        out.subject = Configuration::NatsGroup{}.subject;
      } else if (isSubjectPrefix(subject)) {
        out.subject = subject;
      } else {
        typeError(v, "a subject without wildcards or spaces", "nats.subject");
      }
    }
    if (k == "stream") {
      text(v, "nats.stream", out.stream);
      if (!isStreamName(out.stream)) {
        typeError(v, "a stream name without dots, wildcards or spaces", "nats.stream");
      }
    }
    if (k == "maxAge") positiveDuration(v, "nats.maxAge", out.maxAge);
    if (k == "maxBytes") backlog(v, "nats.maxBytes", out.maxBytes);
    if (k == "credentials") text(v, "nats.credentials", out.credentials);
    if (k == "tls") text(v, "nats.tls", out.tls);
  });
}

// A group given again replaces the earlier one whole; a null group is empty.
void Decoder::connectionGroup(yaml_node_t* n, Configuration::ConnectionGroup& out) {
  out = {};
  if (isNull(n)) return;
  mapping(n, "connection", [&](std::string_view k, yaml_node_t* v) {
    if (k == "host") text(v, "connection.host", out.radarHost);
    if (k == "connectTimeout") duration(v, "connection.connectTimeout", out.connectTimeout);
    if (k == "control") {
      text(v, "connection.control", out.controlServer);
      out.controlLine = static_cast<int>(v->start_mark.line) + 1;
    }
    if (k == "controlIdleTimeout")
      limitDuration(v, "connection.controlIdleTimeout", out.controlIdleTimeout);
    if (k == "idleTimeout") limitDuration(v, "connection.idleTimeout", out.idleTimeout);
    if (k == "controlSendTimeout")
      limitDuration(v, "connection.controlSendTimeout", out.controlSendTimeout);
    if (k == "controlMaxBacklog") backlog(v, "connection.controlMaxBacklog", out.controlMaxBacklog);
    if (k == "controlAllow") allowList(v, "connection.controlAllow", out.controlAllow);
  });
}

void Decoder::dumpGroup(yaml_node_t* n, Configuration::DumpGroup& out) {
  out = {};
  if (isNull(n)) return;
  mapping(n, "dump", [&](std::string_view k, yaml_node_t* v) {
    if (k == "folder") text(v, "dump.folder", out.folder);
    if (k == "rotateTimeout") duration(v, "dump.rotateTimeout", out.rotateTimeout);
    if (k == "maxAge") positiveDuration(v, "dump.maxAge", out.maxAge);
    if (k == "maxBytes") backlog(v, "dump.maxBytes", out.maxBytes);
    if (k == "minFree") size(v, "dump.minFree", out.minFree);
    if (k == "index") boolean(v, "dump.index", out.index);
  });
}

void Decoder::syslogGroup(yaml_node_t* n, Configuration::SyslogGroup& out) {
  out = {};
  if (isNull(n)) return;
  mapping(n, "syslog", [&](std::string_view k, yaml_node_t* v) {
    if (k == "enabled") boolean(v, "syslog.enabled", out.enabled);
    if (k == "level") integer(v, "syslog.level", out.level);
    if (k == "network") text(v, "syslog.network", out.network);
    if (k == "host") text(v, "syslog.host", out.host);
    if (k == "tag") text(v, "syslog.tag", out.tag);
  });
}

void Decoder::decode(yaml_node_t* root, Configuration& c) {
  if (root == nullptr || isNull(root)) return;
  mapping(root, "top level", [&](std::string_view key, yaml_node_t* value) {
    if (key == "connection") connectionGroup(value, c.connection);
    if (key == "broadcasts") broadcasts(value, c.bcast);
    if (key == "dump") dumpGroup(value, c.dump);
    if (key == "http") text(value, "http", c.httpHost);
    if (key == "metrics") text(value, "metrics", c.metricsHost);
    if (key == "nats") natsGroup(value, c.nats);
    if (key == "logLevel") text(value, "logLevel", c.logLevel);
    if (key == "syslog") syslogGroup(value, c.syslog);
  });
  applyDefaultBacklogs(c);
}

// "yaml: line 3: mapping values are not allowed in this context".
std::string syntaxError(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
  std::size_t line = parser.problem_mark.line + 1;
  if (parser.error == YAML_READER_ERROR) {
    // The reader reports a byte offset rather than a line.
    line = 1;
    for (std::size_t i = 0; i < parser.problem_offset && i < text.size(); ++i)
      line += text[i] == '\n';
  }
  std::string out = "yaml: line " + std::to_string(line) + ": ";
  out += parser.problem != nullptr ? parser.problem : "unknown syntax error";
  if (parser.context != nullptr) {
    out += " (" + std::string(parser.context) + " at line " +
           std::to_string(parser.context_mark.line + 1) + ")";
  }
  return out;
}

// libyaml's scanner does work in proportion to the flow nesting depth for every
// token, so a file of nothing but brackets would keep it busy for minutes. No
// configuration needs more than a handful of levels: deeper nesting is refused
// in a first pass over the events, before the tree is built.
constexpr int kMaxDepth = 100;

bool checkNesting(std::string_view text, const unsigned char* input, std::string& error) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    error = "yaml: out of memory";
    return false;
  }
  yaml_parser_set_input_string(&parser, input, text.size());
  int depth = 0;
  bool ok = true;
  for (bool done = false; ok && !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      error = syntaxError(parser, text);
      ok = false;
      break;
    }
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxDepth) {
          error = "yaml: line " + std::to_string(event.start_mark.line + 1) +
                  ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
          ok = false;
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:  // only the first document is read
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

}  // namespace

bool decodeConfiguration(std::string_view text, Configuration& config, std::string& error) {
  config = Configuration{};
  // libyaml refuses a null pointer even for no text at all.
  static const unsigned char kNothing[1] = {};
  const unsigned char* input =
      text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data());
  if (!checkNesting(text, input, error)) return false;

  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    error = "yaml: out of memory";
    return false;
  }
  yaml_parser_set_input_string(&parser, input, text.size());
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) {
    error = syntaxError(parser, text);
    yaml_parser_delete(&parser);
    return false;
  }
  Decoder decoder(document);
  decoder.decode(yaml_document_get_root_node(&document), config);
  yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  if (decoder.errors().empty()) return true;
  error = "yaml: decoding errors:";
  for (const std::string& e : decoder.errors()) error += "\n  " + e;
  return false;
}

}  // namespace orlim
