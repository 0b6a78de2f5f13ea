// ovr-gen-export: writes a deterministic Claude-shaped (or, with --format chatgpt,
// ChatGPT-shaped) chat export of a given size, or the data file of a memory store for
// ovr-devserver.
//
//   ovr-gen-export --size-mb 200 [--seed 1] [--out FILE]   (standard output without --out)
//   ovr-gen-export --size-mb 200 --format chatgpt [--seed 1] [--out FILE]
//   ovr-gen-export --conversations 2000 [--max-messages 8] [--seed 1] [--out FILE]
//   ovr-gen-export --memories 100000 [--hits 10000] [--seed 1] [--out FILE]
//
// The same arguments always give the same bytes. The shape follows real exports:
// conversations with uuid, name, summary, timestamps and chat_messages; messages with
// text, a "text" content block repeating it (plus now and then a tool block, or a blank
// text whose words live only in the blocks), sender, timestamps and empty attachment lists.
// Texts mix ASCII prose, code with quotes, backslashes and tabs, HTML-ish characters and
// non-ASCII words (accents, Cyrillic, CJK, emoji). About 3% of the conversations have no
// text at all and some have no name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t Range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return Range(1, 100) <= percent; }

 private:
  uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "the",
    "a",
    "to",
    "of",
    "and",
    "in",
    "is",
    "that",
    "for",
    "it",
    "with",
    "as",
    "on",
    "this",
    "be",
    "you",
    "can",
    "are",
    "or",
    "by",
    "from",
    "function",
    "value",
    "memory",
    "service",
    "request",
    "response",
    "error",
    "should",
    "would",
    "could",
    "example",
    "approach",
    "data",
    "system",
    "design",
    "performance",
    "question",
    "answer",
    "model",
    "consider",
    "however",
    "important",
    "implementation",
    "configuration",
    "deployment",
    "roadmap",
    "migration",
    "billing",
    "cluster",
    "latency",
    "throughput",
    "customer",
    "report",
    "quarterly",
    "Größe",
    "Übersicht",
    "café",
    "naïve",
    "résumé",
    "déjà",
    "señor",
    "año",
    "Zürich",
    "Привет",
    "данные",
    "система",
    "日本語",
    "東京",
    "データ",
    "中文",
    "数据",
    "한국어",
    "😀",
    "🚀",
    "✅",
    "—",
    "…",
    "“quoted”",
    "€",
    "½",
};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

constexpr std::string_view kTitles[] = {
    "Planning the Q3 roadmap",
    "Debugging a memory leak",
    "Recipe ideas for the weekend",
    "Migrating the billing service",
    "Notes on Rust lifetimes",
    "Trip to Zürich",
    "Résumé feedback",
    "Понимание указателей",
    "東京旅行の計画",
    "SQL query optimisation",
    "Kubernetes ingress setup",
    "Writing a cover letter",
    "Quarterly report summary",
    "Help with a regex",
    "Explaining transformers",
    "Garden layout (part #2)",
};

constexpr std::string_view kCode =
    "```python\ndef parse(path):\n\twith open(path) as f:\n\t\treturn json.load(f)  # \"quoted\"\n"
    "```\n\nUse `C:\\\\Users\\\\me\\\\file.txt` and a <div class=\"x\">&amp;</div> tag.";

class Out {
 public:
  // Writes to `f`, or keeps everything in memory when `f` is null.
  explicit Out(FILE* f) : f_(f) {
    if (f_ != nullptr) buf_.reserve(kChunk + 4096);
  }
  ~Out() { Flush(); }
  void Raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kChunk) Flush();
  }
  // A JSON string with the escapes JSON requires.
  void Str(std::string_view s) {
    buf_.push_back('"');
    for (const char c : s) {
      switch (c) {
        case '"':
          buf_.append("\\\"");
          break;
        case '\\':
          buf_.append("\\\\");
          break;
        case '\n':
          buf_.append("\\n");
          break;
        case '\t':
          buf_.append("\\t");
          break;
        case '\r':
          buf_.append("\\r");
          break;
        default:
          buf_.push_back(c);
      }
    }
    buf_.push_back('"');
    if (buf_.size() >= kChunk) Flush();
  }
  // What was written, when writing to memory (no file); the buffer is emptied.
  std::string Take() { return std::exchange(buf_, std::string()); }
  void Flush() {
    if (f_ != nullptr && !buf_.empty()) {
      written_ += buf_.size();
      if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
        std::perror("ovr-gen-export: write");
        std::exit(1);
      }
      buf_.clear();
    }
  }
  uint64_t size() const { return written_ + buf_.size(); }

 private:
  static constexpr size_t kChunk = 1 << 20;
  FILE* f_;
  std::string buf_;
  uint64_t written_ = 0;
};

std::string Uuid(Rng& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const uint64_t a = rng.Next(), b = rng.Next();
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const uint64_t word = i < 16 ? a : b;
    out.push_back(kHex[(word >> ((i % 16) * 4)) & 0xF]);
  }
  return out;
}

std::string Timestamp(Rng& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                static_cast<int>(rng.Range(2023, 2025)), static_cast<int>(rng.Range(1, 12)),
                static_cast<int>(rng.Range(1, 28)), static_cast<int>(rng.Range(0, 23)),
                static_cast<int>(rng.Range(0, 59)), static_cast<int>(rng.Range(0, 59)),
                static_cast<int>(rng.Range(0, 999999)));
  return buf;
}

// Prose of about `bytes` bytes: sentences, paragraphs, now and then a code block.
std::string Prose(Rng& rng, int64_t bytes) {
  std::string out;
  out.reserve(static_cast<size_t>(bytes) + 64);
  bool sentence_start = true;
  while (static_cast<int64_t>(out.size()) < bytes) {
    if (rng.Chance(1)) {
      out.append("\n\n");
      out.append(kCode);
      out.append("\n\n");
      sentence_start = true;
      continue;
    }
    std::string word(kWords[rng.Next() % kWordCount]);
    if (sentence_start && word[0] >= 'a' && word[0] <= 'z')
      word[0] = static_cast<char>(word[0] - 32);
    if (!out.empty() && out.back() != '\n') out.push_back(' ');
    out.append(word);
    sentence_start = false;
    if (rng.Chance(8)) {
      out.push_back('.');
      sentence_start = true;
      if (rng.Chance(15)) out.append("\n\n");
    }
  }
  out.push_back('.');
  return out;
}

void Message(Out& out, Rng& rng, bool human, bool empty) {
  const std::string text =
      empty ? std::string() : Prose(rng, human ? rng.Range(20, 800) : rng.Range(200, 5000));
  // Now and then the words are only in the content blocks.
  const bool blocks_only = !empty && rng.Chance(5);
  const std::string created = Timestamp(rng);
  out.Raw("{\"uuid\":");
  out.Str(Uuid(rng));
  out.Raw(",\"text\":");
  out.Str(blocks_only ? std::string("  ") : text);
  out.Raw(",\"content\":[");
  out.Raw("{\"start_timestamp\":");
  out.Str(created);
  out.Raw(",\"stop_timestamp\":");
  out.Str(created);
  out.Raw(",\"type\":\"text\",\"text\":");
  out.Str(text);
  out.Raw(",\"citations\":[]}");
  if (!human && rng.Chance(10)) {
    out.Raw(",{\"type\":\"tool_use\",\"name\":\"web_search\",\"input\":{\"query\":");
    out.Str(Prose(rng, 40));
    out.Raw(",\"max_results\":5,\"score\":0.875}}");
  }
  out.Raw("],\"sender\":");
  out.Str(human ? "human" : "assistant");
  out.Raw(",\"created_at\":");
  out.Str(created);
  out.Raw(",\"updated_at\":");
  out.Str(created);
  out.Raw(",\"attachments\":[],\"files\":[]}");
}

void Conversation(Out& out, Rng& rng, int64_t max_messages) {
  const bool empty = rng.Chance(3);
  const int64_t messages = empty ? rng.Range(0, 2) : rng.Range(2, max_messages);
  out.Raw("{\"uuid\":");
  out.Str(Uuid(rng));
  out.Raw(",\"name\":");
  if (rng.Chance(10)) {
    out.Str("");
  } else {
    std::string name(kTitles[rng.Next() % (sizeof kTitles / sizeof kTitles[0])]);
    if (rng.Chance(30)) name += " " + Prose(rng, 30);
    out.Str(name);
  }
  out.Raw(",\"summary\":");
  out.Str(rng.Chance(20) ? Prose(rng, 300) : std::string());
  out.Raw(",\"created_at\":");
  out.Str(Timestamp(rng));
  out.Raw(",\"updated_at\":");
  out.Str(Timestamp(rng));
  out.Raw(",\"account\":{\"uuid\":");
  out.Str(Uuid(rng));
  out.Raw("},\"chat_messages\":[");
  for (int64_t i = 0; i < messages; ++i) {
    if (i > 0) out.Raw(",");
    Message(out, rng, i % 2 == 0, empty);
  }
  out.Raw("]}");
}

// An epoch time as ChatGPT's export writes it: seconds with a fraction, 2023 to 2025.
std::string EpochTime(Rng& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%06d",
                static_cast<long long>(rng.Range(1672531200, 1767225599)),
                static_cast<int>(rng.Range(0, 999999)));
  return buf;
}

// One node of a ChatGPT conversation's tree, written once the tree is made.
struct ChatGPTNode {
  std::string id, parent;  // parent empty: the root
  std::string message;     // the message object's JSON, or "null"
  std::vector<std::string> children;
};

// A ChatGPT message object: `role`, a content object's JSON, a time (or null), and the
// recipient and metadata members.
std::string ChatGPTMessage(Rng& rng, const std::string& id, std::string_view role,
                           const std::string& content, const std::string& time,
                           std::string_view recipient, const std::string& metadata) {
  Out json(nullptr);
  json.Raw("{\"id\":");
  json.Str(id);
  json.Raw(",\"author\":{\"role\":");
  json.Str(role);
  json.Raw(",\"name\":null,\"metadata\":{}},\"create_time\":");
  json.Raw(time);
  json.Raw(",\"update_time\":null,\"content\":");
  json.Raw(content);
  json.Raw(",\"status\":\"finished_successfully\",\"end_turn\":true,\"weight\":");
  json.Raw(rng.Chance(50) ? "1.0" : "1");
  json.Raw(",\"metadata\":");
  json.Raw(metadata);
  json.Raw(",\"recipient\":");
  json.Str(recipient);
  json.Raw(",\"channel\":null}");
  return json.Take();
}

std::string TextContent(std::string_view type, const std::string& parts) {
  return "{\"content_type\":\"" + std::string(type) + "\",\"parts\":[" + parts + "]}";
}

// One ChatGPT conversation: a hidden system message, then user and assistant turns; now and
// then a regenerated answer (a branch), a tool call with its output, an image with its
// attachment, citation markers. Older ones list each node's children, newer ones do not.
void ChatGPTConversation(Out& out, Rng& rng, int64_t max_messages) {
  const bool empty = rng.Chance(3);
  const int64_t turns = empty ? 0 : rng.Range(2, max_messages);
  const bool with_children = rng.Chance(50);
  const std::string root = with_children ? Uuid(rng) : "client-created-root";
  std::vector<ChatGPTNode> nodes;
  nodes.push_back({root, "", "null", {}});
  auto add = [&](std::string parent, std::string message) {
    ChatGPTNode node{Uuid(rng), std::move(parent), std::move(message), {}};
    for (ChatGPTNode& n : nodes) {
      if (n.id == node.parent) n.children.push_back(node.id);
    }
    nodes.push_back(std::move(node));
    return nodes.back().id;
  };
  std::string leaf =
      add(root, ChatGPTMessage(rng, Uuid(rng), "system", TextContent("text", "\"\""), "null", "all",
                               "{\"is_visually_hidden_from_conversation\":true}"));
  for (int64_t i = 0; i < turns; ++i) {
    const bool human = i % 2 == 0;
    Out parts(nullptr);
    std::string metadata = "{}";
    std::string type = "text";
    if (human && rng.Chance(5)) {
      const std::string file = "file_" + Uuid(rng).substr(0, 8);
      type = "multimodal_text";
      parts.Raw("{\"content_type\":\"image_asset_pointer\",\"asset_pointer\":");
      parts.Str("sediment://" + file);
      parts.Raw(",\"size_bytes\":48213,\"width\":800,\"height\":600},");
      metadata = "{\"attachments\":[{\"id\":\"" + file +
                 "\",\"name\":\"photo.png\",\"mime_type\":\"image/png\"}]}";
    }
    std::string text = Prose(rng, human ? rng.Range(20, 800) : rng.Range(200, 5000));
    if (!human && rng.Chance(20))
      text +=
          "\xEE\x88\x80"
          "cite\xEE\x88\x82turn0search3\xEE\x88\x81";
    parts.Str(text);
    const std::string time = EpochTime(rng);
    if (!human && rng.Chance(10)) {
      // A tool call and its output, hidden from the transcript.
      Out code(nullptr);
      code.Raw("{\"content_type\":\"code\",\"language\":\"unknown\",\"text\":");
      code.Str(Prose(rng, 60));
      code.Raw("}");
      leaf =
          add(leaf, ChatGPTMessage(rng, Uuid(rng), "assistant", code.Take(), time, "python", "{}"));
      Out output(nullptr);
      output.Raw("{\"content_type\":\"execution_output\",\"text\":");
      output.Str(Prose(rng, 80));
      output.Raw("}");
      leaf = add(leaf, ChatGPTMessage(rng, Uuid(rng), "tool", output.Take(), time, "all", "{}"));
    }
    if (!human && rng.Chance(10)) {
      // A regenerated answer: the first one stays as a branch no longer shown.
      add(leaf, ChatGPTMessage(rng, Uuid(rng), "assistant",
                               TextContent("text", "\"" + std::string("An earlier answer.") + "\""),
                               time, "all", "{}"));
    }
    leaf = add(leaf, ChatGPTMessage(rng, Uuid(rng), human ? "user" : "assistant",
                                    TextContent(type, parts.Take()), time, "all", metadata));
  }
  const std::string id = Uuid(rng);
  out.Raw("{\"title\":");
  if (rng.Chance(10)) {
    out.Raw("null");
  } else {
    std::string title(kTitles[rng.Next() % (sizeof kTitles / sizeof kTitles[0])]);
    if (rng.Chance(30)) title += " " + Prose(rng, 30);
    out.Str(title);
  }
  out.Raw(",\"create_time\":");
  out.Raw(EpochTime(rng));
  out.Raw(",\"update_time\":");
  out.Raw(EpochTime(rng));
  out.Raw(",\"mapping\":{");
  for (size_t i = 0; i < nodes.size(); ++i) {
    const ChatGPTNode& node = nodes[i];
    if (i > 0) out.Raw(",");
    out.Str(node.id);
    out.Raw(":{\"id\":");
    out.Str(node.id);
    out.Raw(",\"message\":");
    out.Raw(node.message);
    out.Raw(",\"parent\":");
    if (node.parent.empty()) {
      out.Raw("null");
    } else {
      out.Str(node.parent);
    }
    if (with_children) {
      out.Raw(",\"children\":[");
      for (size_t c = 0; c < node.children.size(); ++c) {
        if (c > 0) out.Raw(",");
        out.Str(node.children[c]);
      }
      out.Raw("]");
    }
    out.Raw("}");
  }
  out.Raw("},\"moderation_results\":[],\"current_node\":");
  out.Str(leaf);
  out.Raw(",\"plugin_ids\":null,\"conversation_id\":");
  out.Str(id);
  out.Raw(
      ",\"conversation_template_id\":null,\"gizmo_id\":null,\"is_archived\":false,"
      "\"safe_urls\":[],\"default_model_slug\":\"gpt-4o\",\"id\":");
  out.Str(id);
  out.Raw("}");
}

// The word that only the hits of a memory store contain: `ovr search zebrafish` answers
// with exactly the hits.
constexpr std::string_view kHitWord = "zebrafish";
// The client the data file registers, so that a configuration naming it logs in without
// registering (and without the devserver rewriting the data file).
constexpr std::string_view kClientId = "bench";

// One stored memory as ovr-devserver keeps it. Hits carry about 1.2 kB of text with
// kHitWord in it; the others 60 to 200 bytes. Every memory has a path of its own,
// bench/gNNNN/mNNNNNN, a thousand to a group, so the tree has one leaf per memory.
void StoredMemory(Out& out, Rng& rng, int64_t index, bool hit) {
  char id[32];
  std::snprintf(id, sizeof id, "mem_%016llx", static_cast<unsigned long long>(rng.Next()));
  char path[48];
  std::snprintf(path, sizeof path, "bench/g%04lld/m%06lld", static_cast<long long>(index / 1000),
                static_cast<long long>(index));
  std::string content = Prose(rng, hit ? rng.Range(1100, 1300) : rng.Range(60, 200));
  if (hit) {
    const size_t space = content.find(' ', content.size() / 2);
    content.insert(space == std::string::npos ? content.size() : space,
                   " " + std::string(kHitWord));
  }
  out.Raw("{\"id\":");
  out.Str(id);
  out.Raw(",\"content\":");
  out.Str(content);
  out.Raw(",\"source\":\"ovl\",\"provenance\":\"bench\",\"created_at\":");
  out.Str(Timestamp(rng));
  out.Raw(",\"importance\":0.5,\"paths\":[");
  out.Str(path);
  out.Raw("],\"tags\":[\"bench\"]}");
}

// A data file for ovr-devserver --data: the client kClientId and `memories` memories, of
// which `hits` (spread evenly) contain kHitWord.
void MemoryStore(Out& out, Rng& rng, int64_t memories, int64_t hits) {
  out.Raw("{\"clients\":[{\"client_id\":");
  out.Str(kClientId);
  out.Raw(",\"redirect_uris\":[\"http://127.0.0.1:8788/callback\"]}],\n\"memories\":[\n");
  for (int64_t i = 0; i < memories; ++i) {
    if (i > 0) out.Raw(",\n");
    // Exactly `hits` of the indexes, evenly spread.
    const bool hit = (i + 1) * hits / memories > i * hits / memories;
    StoredMemory(out, rng, i, hit);
  }
  out.Raw("]}\n");
}

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: ovr-gen-export --size-mb N [--format claude|chatgpt] [--seed S] [--out FILE]\n"
      "       ovr-gen-export --conversations N [--max-messages M] [--format claude|chatgpt]\n"
      "                      [--seed S] [--out FILE]\n"
      "       ovr-gen-export --memories N [--hits H] [--seed S] [--out FILE]\n");
  std::exit(2);
}

// A whole number >= `min` or the usage line.
int64_t Count(const char* text, int64_t min) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < min) Usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  double size_mb = 0;
  int64_t conversations = 0, max_messages = 40, memories = 0, hits = 0;
  uint64_t seed = 1;
  const char* path = nullptr;
  bool chatgpt = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage();
    if (arg == "--size-mb") {
      size_mb = std::strtod(argv[++i], nullptr);
    } else if (arg == "--conversations") {
      conversations = Count(argv[++i], 1);
    } else if (arg == "--max-messages") {
      max_messages = Count(argv[++i], 2);
    } else if (arg == "--memories") {
      memories = Count(argv[++i], 1);
    } else if (arg == "--hits") {
      hits = Count(argv[++i], 0);
    } else if (arg == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--format") {
      const std::string_view format = argv[++i];
      if (format != "claude" && format != "chatgpt") Usage();
      chatgpt = format == "chatgpt";
    } else if (arg == "--out") {
      path = argv[++i];
    } else {
      Usage();
    }
  }
  const int modes = (size_mb > 0) + (conversations > 0) + (memories > 0);
  if (modes != 1 || hits > memories) Usage();
  FILE* f = path != nullptr ? std::fopen(path, "wb") : stdout;
  if (f == nullptr) {
    std::perror("ovr-gen-export: open");
    return 1;
  }
  const auto target = static_cast<uint64_t>(size_mb * 1000 * 1000);
  Rng rng(seed);
  {
    Out out(f);
    if (memories > 0) {
      MemoryStore(out, rng, memories, hits);
    } else {
      out.Raw("[");
      for (int64_t n = 0; conversations > 0 ? n < conversations : out.size() < target; ++n) {
        if (n > 0) out.Raw(",\n");
        if (chatgpt) {
          ChatGPTConversation(out, rng, max_messages);
        } else {
          Conversation(out, rng, max_messages);
        }
      }
      out.Raw("]\n");
    }
  }
  if (path != nullptr && std::fclose(f) != 0) {
    std::perror("ovr-gen-export: close");
    return 1;
  }
  return 0;
}
