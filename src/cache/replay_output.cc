/*
 * Turns a task's captured output into one text file and back, so that a later cache hit can print
 * it again. The file is a header followed by length-prefixed pieces, each tagged with its stream,
 * and their order in the file is the order of replay. Saving formats and replaces the file;
 * loading parses all of it before changing the hit, so malformed text leaves the hit as it was.
 */
#include "cache/replay_output.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "runner/output_order.h"
#include "util/parse_integer.h"

namespace vortan {

namespace {

// The final newline is part of the match, so "vortan-output 10" is not taken for this format.
constexpr std::string_view k_header = "vortan-output 1\n";

// The first `limit` bytes of `output`.
std::string head(const CapturedOutput& output, std::size_t limit) {
  // Never grows past the limit, so the subtraction below cannot wrap. If fewer bytes arrive than
  // the stream's size reports, format_replay counts the rest as not kept.
  std::string text;
  (void)output.for_each_piece([&](std::string_view piece) {
    if (text.size() < limit) {
      text.append(piece.substr(0, limit - text.size()));
    }
  });
  return text;
}

// Writes "o 5", a newline, then "hello", with nothing after the bytes. The length alone ends a
// piece, so output may contain newlines or text that looks like a piece header.
void add_piece(std::string& file, OutputStream stream, std::string_view bytes) {
  file += fmt::format("{} {}\n", stream == OutputStream::Stdout ? 'o' : 'e', bytes.size());
  file.append(bytes);
}

}  // namespace

std::string format_replay(const TaskResult& result, std::size_t limit) {
  const CapturedOutput& out = result.captured_stdout;
  const CapturedOutput& err = result.captured_stderr;
  const std::uint64_t total = out.size() + err.size();
  std::string file(k_header);
  std::size_t left = limit;
  auto keep = [&](OutputStream stream, std::string_view bytes) {
    // With a limit of 10, pieces of 6 and 7 bytes are kept as 6 and 4. Later pieces come out empty
    // and write no frame.
    std::string_view kept = bytes.substr(0, left);
    if (!kept.empty()) {
      add_piece(file, stream, kept);
      left -= kept.size();
    }
  };
  // Interleaving needs both texts whole in memory, so one large stream is enough to give it up for
  // both.
  if (out.size() <= CapturedOutput::k_memory_limit &&
      err.size() <= CapturedOutput::k_memory_limit) {
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    for (const auto& [stream, piece] : ordered_pieces(out_text, err_text, result.output_order)) {
      keep(stream, piece);
    }
  } else {
    keep(OutputStream::Stdout, head(out, limit));
    // Standard error gets only what standard output left of the limit, which may be nothing.
    keep(OutputStream::Stderr, head(err, left));
  }
  const std::uint64_t kept = limit - left;
  if (kept < total) {
    // Added directly rather than through keep, because the budget may be used up; the file can
    // therefore exceed the limit by this note and the framing.
    add_piece(file, OutputStream::Stdout,
              fmt::format("\n[… {} more bytes of output were not kept]\n", total - kept));
  }
  return file;
}

std::optional<TaskResult> parse_replay(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  TaskResult result;
  while (!text.empty()) {
    // The length test comes first so that the two bytes can be read. It also means any newline
    // found below is at index 2 or later, so the digit count cannot wrap.
    if (text.size() < 3 || (text[0] != 'o' && text[0] != 'e') || text[1] != ' ') {
      return std::nullopt;
    }
    const OutputStream stream = text[0] == 'o' ? OutputStream::Stdout : OutputStream::Stderr;
    std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    auto size = parse_integer<std::uint64_t>(text.substr(2, line_end - 2));
    // Compared by subtraction, as adding a huge size could overflow. For "o 5", a newline and
    // "hello", 9 - 3 - 1 leaves 5 bytes, so a size of 6 is refused.
    if (!size || *size > text.size() - line_end - 1) {
      return std::nullopt;
    }
    std::string_view bytes = text.substr(line_end + 1, *size);
    CapturedOutput& sink =
        stream == OutputStream::Stdout ? result.captured_stdout : result.captured_stderr;
    if (!sink.append(bytes)) {
      return std::nullopt;
    }
    // Recorded per piece in file order, which restores the interleaving of the two streams.
    add_chunk(result.output_order, stream, *size);
    text.remove_prefix(line_end + 1 + *size);
  }
  return result;
}

void save_replay(const std::filesystem::path& file, const TaskResult& result) {
  if (result.captured_stdout.empty() && result.captured_stderr.empty()) {
    platform::remove_file(file);
    return;
  }
  // A link in the directory's place is never written through.
  if (platform::make_directory(file.parent_path())) {
    (void)platform::replace_file(file, format_replay(result));
  }
}

void load_replay(const std::filesystem::path& file, TaskResult& hit) {
  if (!platform::path_exists(file)) {
    return;
  }
  // The kept output, its framing and the note stay well below twice the
  // limit.
  auto text = platform::read_file(file, 2 * k_replay_limit, platform::LastLink::Refuse);
  if (!text) {
    return;
  }
  if (auto kept = parse_replay(*text)) {
    // The order describes the chunks of exactly these two streams, so all three must be replaced
    // together.
    hit.captured_stdout = std::move(kept->captured_stdout);
    hit.captured_stderr = std::move(kept->captured_stderr);
    hit.output_order = std::move(kept->output_order);
    hit.replayed = true;
  }
}

}  // namespace vortan
