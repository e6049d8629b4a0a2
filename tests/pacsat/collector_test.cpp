// The collector: pieces into files on disk, headers into the directory, across runs, and what
// hostile broadcasts cannot do.
#include "pacsat/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "archive/archive.h"
#include "pacsat_store.h"
#include "sim.h"
#include "support/files.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The information field of a piece of `file`: [from, to).
Bytes piece(const sim::StoreFile& f, std::size_t from, std::size_t to, bool e_bit = false) {
  return sim::file_broadcast_info(f.number, f.file_type, static_cast<uint32_t>(from), f.bytes.data() + from, to - from,
                                  e_bit, true);
}

// All pieces of a file of `n` bytes, `step` bytes each.
std::vector<Bytes> pieces(const sim::StoreFile& f, std::size_t step) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < f.bytes.size(); at += step) out.push_back(piece(f, at, std::min(at + step, f.bytes.size())));
  return out;
}

// The header checksum made right again after a test changed the header's bytes.
void reseal(Bytes& b) {
  Pfh p;
  parse_pfh(b.data(), b.size(), p);
  const uint16_t sum = pfh_header_checksum(b.data(), static_cast<std::size_t>(p.header_len), p.checksum_at);
  b[static_cast<std::size_t>(p.checksum_at)] = static_cast<uint8_t>(sum);
  b[static_cast<std::size_t>(p.checksum_at) + 1] = static_cast<uint8_t>(sum >> 8);
}

void offer(PacsatCollector& c, int sat, const Bytes& info, int pid = kPidFileBroadcast) {
  c.offer(sat, pid, info.data(), static_cast<int>(info.size()), 1000);
}

// A run that hears every other one of LUSAT's pieces `ps` and ends.
void first_run_hears_every_other(const std::string& dir, const std::vector<Bytes>& ps) {
  PacsatCollector c(dir, {});
  std::string error;
  ASSERT_TRUE(c.open(error)) << error;
  for (std::size_t i = 0; i < ps.size(); i += 2) offer(c, 3, ps[i]);
  c.flush();
}

std::size_t files_under(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

const PacsatEntry* find(const PacsatCollector& c, int sat, uint32_t number, std::vector<PacsatEntry>& all) {
  c.entries(all);
  for (const PacsatEntry& e : all)
    if (e.satellite == sat && e.file_number == number) return &e;
  return nullptr;
}

TEST(PacsatCollector, PiecesInAnyOrderWithDuplicatesMakeTheFileByteForByte) {
  support::TempDir dir;
  const auto store = sim::demo_store(2);
  PacsatCollector c(dir.path(), {});
  std::string error;
  ASSERT_TRUE(c.open(error)) << error;
  for (const sim::StoreFile& f : store) {
    auto ps = pieces(f, 150);
    std::mt19937 rng(f.number);
    std::shuffle(ps.begin(), ps.end(), rng);
    ps.push_back(ps.front());  // a duplicate
    for (std::size_t i = 0; i + 1 < ps.size(); ++i) {
      offer(c, 2, ps[i]);
      std::string p;
      if (i + 2 < ps.size()) {
        EXPECT_FALSE(c.complete_file(2, f.number, p)) << "written with holes";
      }
    }
    offer(c, 2, ps.back());
    std::string path;
    ASSERT_TRUE(c.complete_file(2, f.number, path)) << std::hex << f.number;
    char name[16];
    std::snprintf(name, sizeof name, "%x.dl", f.number);
    EXPECT_EQ(path, dir.file("WEBER/") + name);
    const auto got = support::read_file(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string(f.bytes.begin(), f.bytes.end()));
    std::vector<PacsatEntry> all;
    const PacsatEntry* e = find(c, 2, f.number, all);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, PacsatState::complete);
    EXPECT_EQ(e->size, static_cast<int64_t>(f.bytes.size()));
  }
  std::vector<PacsatEntry> all;
  const PacsatEntry* keps = find(c, 2, store[1].number, all);
  ASSERT_NE(keps, nullptr);
  EXPECT_EQ(keps->name, "KEPS");
  EXPECT_EQ(keps->source, "G0K8KA");
  EXPECT_EQ(keps->title, "Keplerian elements");
  EXPECT_GT(keps->upload_time, 0);
  EXPECT_EQ(c.counts().completed, store.size());
  // Only the complete files are left: no pieces, no hole lists.
  EXPECT_EQ(files_under(dir.path()), store.size());
}

TEST(PacsatCollector, AFileWhoseChecksumsDisagreeIsNeverWritten) {
  support::TempDir dir;
  PacsatCollector c(dir.path(), {});
  std::string error;
  ASSERT_TRUE(c.open(error));
  sim::StoreFile f = sim::demo_store(0)[0];
  f.bytes.back() ^= 0x01;  // the body no longer sums to its checksum; each frame's crc still matches
  for (const Bytes& p : pieces(f, 100)) offer(c, 0, p);
  std::string path;
  EXPECT_FALSE(c.complete_file(0, f.number, path));
  EXPECT_EQ(c.counts().bad, 1u);
  EXPECT_EQ(files_under(dir.path()), 0u);
  std::vector<PacsatEntry> all;
  const PacsatEntry* e = find(c, 0, f.number, all);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, PacsatState::bad);

  // A header whose own checksum disagrees is refused as soon as it is all there.
  sim::StoreFile g = sim::demo_store(0)[2];
  g.bytes[14] ^= 0x20;  // a byte of the name
  offer(c, 0, piece(g, 0, g.header_len));
  EXPECT_EQ(c.counts().bad, 2u);
  EXPECT_EQ(files_under(dir.path()), 0u);
}

TEST(PacsatCollector, ASecondRunCompletesWhatTheFirstHeard) {
  support::TempDir dir;
  const sim::StoreFile f = sim::demo_store(3)[3];
  const auto ps = pieces(f, 200);
  ASSERT_NO_FATAL_FAILURE(first_run_hears_every_other(dir.path(), ps));
  PacsatCollector c(dir.path(), {});
  std::string error;
  ASSERT_TRUE(c.open(error));
  std::vector<PacsatEntry> all;
  const PacsatEntry* e = find(c, 3, f.number, all);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, PacsatState::partial);
  EXPECT_EQ(e->name, "WOD");
  EXPECT_EQ(e->size, static_cast<int64_t>(f.bytes.size()));
  for (std::size_t i = 1; i < ps.size(); i += 2) offer(c, 3, ps[i]);
  std::string path;
  ASSERT_TRUE(c.complete_file(3, f.number, path));
  EXPECT_EQ(*support::read_file(path), std::string(f.bytes.begin(), f.bytes.end()));
}

TEST(PacsatCollector, PiecesLeftBesideACompleteFileByAKillAreRemovedByTheNextRun) {
  support::TempDir dir;
  const sim::StoreFile f = sim::demo_store(3)[3];
  const auto ps = pieces(f, 200);
  ASSERT_NO_FATAL_FAILURE(first_run_hears_every_other(dir.path(), ps));
  // Killed after the complete file took its name, before its pieces and hole list went.
  char name[16];
  std::snprintf(name, sizeof name, "/%x", f.number);
  const std::string base = dir.file("LUSAT") + name;
  ASSERT_TRUE(fs::exists(base + ".act"));
  ASSERT_TRUE(fs::exists(base + ".hol"));
  ASSERT_TRUE(support::write_file(base + ".dl", std::string(f.bytes.begin(), f.bytes.end())));

  PacsatCollector c(dir.path(), {});
  std::string error;
  ASSERT_TRUE(c.open(error));
  std::vector<PacsatEntry> all;
  const PacsatEntry* e = find(c, 3, f.number, all);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, PacsatState::complete);
  EXPECT_FALSE(fs::exists(base + ".act"));
  EXPECT_FALSE(fs::exists(base + ".hol"));
  EXPECT_EQ(files_under(dir.path()), 1u);
}

TEST(PacsatCollector, DirectoryBroadcastsFillTheDirectoryAndTheArchiveKeepsIt) {
  support::TempDir dir;
  const auto store = sim::demo_store(0);
  const std::string archive = dir.file("a.sqlite");
  {
    PacsatCollector c(dir.file("dl"), {}, archive);
    std::string error;
    ASSERT_TRUE(c.open(error)) << error;
    // The message's PFH in two directory broadcasts, the second first.
    const sim::StoreFile& m = store[1];
    const std::size_t half = m.header_len / 2;
    offer(c, 0, sim::dir_broadcast_info(m.number, static_cast<uint32_t>(half), 0, 0, m.bytes.data() + half,
                                                   m.header_len - half, true, false), kPidDirBroadcast);
    std::vector<PacsatEntry> all;
    EXPECT_EQ(find(c, 0, m.number, all), nullptr);
    offer(c, 0, sim::dir_broadcast_info(m.number, 0, 0, 0, m.bytes.data(), half, false, false),
          kPidDirBroadcast);
    const PacsatEntry* e = find(c, 0, m.number, all);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, PacsatState::directory);
    EXPECT_EQ(e->title, "Keplerian elements");
    EXPECT_EQ(e->destination, "ALL");
    EXPECT_EQ(e->bytes_held, 0u);
    c.flush();
  }
  std::vector<ArchivedPacsatFile> rows;
  std::string error;
  ASSERT_TRUE(read_pacsat_directory(archive, rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].satellite, "PACSAT");
  EXPECT_EQ(rows[0].state, "directory");
  EXPECT_EQ(rows[0].keywords, "KEPS");
  // A later run knows the entry from the archive before hearing anything.
  PacsatCollector c(dir.file("dl"), {}, archive);
  ASSERT_TRUE(c.open(error));
  std::vector<PacsatEntry> all;
  const PacsatEntry* e = find(c, 0, store[1].number, all);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->title, "Keplerian elements");
}

TEST(PacsatCollector, HostileBroadcastsStayInTheFolderAndWithinBounds) {
  support::TempDir dir;
  PacsatLimits limits;
  limits.max_files = 10;
  limits.max_piece_bytes = 4000;
  PacsatCollector c(dir.file("dl"), limits);
  std::string error;
  ASSERT_TRUE(c.open(error));
  // A PFH whose name and extension look like paths, numbered FFFFFFFFh.
  sim::PfhSpec s;
  s.number = 0xFFFFFFFF;
  s.name = "../../x";
  s.ext = "/..";
  sim::StoreFile f;
  f.number = s.number;
  f.bytes = sim::make_pacsat_file(s, {'h', 'i'});
  offer(c, 2, piece(f, 0, f.bytes.size()));
  std::string path;
  ASSERT_TRUE(c.complete_file(2, 0xFFFFFFFF, path));
  EXPECT_EQ(path, dir.file("dl/WEBER/ffffffff.dl"));

  // A PFH that says 2^32-1 bytes: refused as too large, nothing kept.
  s.number = 7;
  s.name = "BIG";
  Bytes big = sim::make_pacsat_file(s, {});
  big[29] = big[30] = big[31] = big[32] = 0xFF;  // the size item's data (after flag, number, name, ext items)
  reseal(big);
  f.number = 7;
  f.bytes = big;
  const uint64_t too_large = c.counts().too_large;
  offer(c, 2, piece(f, 0, f.bytes.size()));
  EXPECT_EQ(c.counts().too_large, too_large + 1);
  EXPECT_FALSE(c.complete_file(2, 7, path));

  // A PFH that says 0 bytes, less than itself: bad, nothing kept.
  s.number = 8;
  Bytes zero = sim::make_pacsat_file(s, {});
  zero[29] = zero[30] = zero[31] = zero[32] = 0;
  reseal(zero);
  f.number = 8;
  f.bytes = zero;
  const uint64_t bad = c.counts().bad;
  offer(c, 2, piece(f, 0, f.bytes.size()));
  EXPECT_EQ(c.counts().bad, bad + 1);
  EXPECT_EQ(c.counts().last_refusal, "size smaller than its header");
  EXPECT_FALSE(c.complete_file(2, 8, path));

  // Offsets past any size: a piece at 16 MiB is refused before anything is written.
  const Bytes far = sim::file_broadcast_info(9, 0, 0xFFFFF0, f.bytes.data(), 10, false, false);
  offer(c, 2, far);
  EXPECT_EQ(c.counts().too_large, too_large + 2);

  // Endless new numbers: at most max_files partial files, the oldest evicted and counted.
  const Bytes data(300, 'x');
  for (uint32_t n = 100; n < 400; ++n)
    offer(c, 2, sim::file_broadcast_info(n, 0, 300, data.data(), data.size(), false, true));
  EXPECT_GE(c.counts().evicted, 290u);
  std::size_t partial = 0;
  std::vector<PacsatEntry> all;
  c.entries(all);
  for (const PacsatEntry& e : all) partial += e.state == PacsatState::partial ? 1 : 0;
  EXPECT_LE(partial, 10u);
  // Bytes bound: 4000 bytes of pieces hold at most 13 pieces of 300.
  EXPECT_LE(partial * 300, 4000u);
  // Everything written is inside the download folder: the temp dir holds only it.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "dl");
  c.flush();
  EXPECT_LE(files_under(dir.file("dl")), 1 + 2 * 10u);

  // Frames of no known satellite, and broken ones, are refused by name.
  c.offer(-1, kPidFileBroadcast, data.data(), 20, 0);
  EXPECT_EQ(c.counts().last_refusal, "no satellite");
  Bytes broken = piece(sim::demo_store(2)[0], 0, 50);
  broken[20] ^= 1;
  offer(c, 2, broken);
  EXPECT_EQ(c.counts().last_refusal, "bad crc");
}

TEST(PacsatCollector, SourceCallsignNamesTheSatellite) {
  support::TempDir dir;
  PacsatCollector c(dir.path(), {});
  std::string error;
  ASSERT_TRUE(c.open(error));
  const sim::StoreFile f = sim::demo_store(3)[0];
  sim::Frame fr;
  fr.src = {"LUSAT", 11};
  fr.dst = {"QST", 1};
  fr.pid = kPidFileBroadcast;
  fr.info = piece(f, 0, 200);
  const Bytes bytes = sim::build_frame(fr);
  EXPECT_EQ(c.offer_frame(bytes.data(), static_cast<int>(bytes.size()), 5), PacsatOffer::file_piece)
      << c.counts().last_refusal;
  std::vector<PacsatEntry> all;
  const PacsatEntry* e = find(c, 3, f.number, all);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes_held, 200u);
  EXPECT_EQ(find(c, 0, f.number, all), nullptr);
  fr.pid = 0xF0;
  const Bytes text = sim::build_frame(fr);
  EXPECT_EQ(c.offer_frame(text.data(), static_cast<int>(text.size()), 5), PacsatOffer::not_broadcast);
  // A ground station's broadcast-looking frame is not placed in any satellite's files.
  fr.pid = kPidFileBroadcast;
  fr.src = {"G0ABC", 0};
  const Bytes ground = sim::build_frame(fr);
  EXPECT_EQ(c.offer_frame(ground.data(), static_cast<int>(ground.size()), 5), PacsatOffer::refused);
  EXPECT_EQ(c.counts().last_refusal, "no satellite");
}

}  // namespace
}  // namespace satcon
