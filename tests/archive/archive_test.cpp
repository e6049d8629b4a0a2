// The archive against real SQLite files: rows field by field, re-import, reading series back,
// and opening files of every older version and of the kinds that must be refused.
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "archive/archive.h"
#include "fixture.h"
#include "support/threads.h"

namespace satcon {
namespace {

using namespace test;

// A PACSAT status frame's bytes and the fields the status line shows for them.
ArchivedFrame status_frame(int64_t time_ms) {
  ArchivedFrame a;
  a.time_ms = time_ms;
  a.time_recorded = true;
  set_archive_text(a.satellite, "PACSAT");
  a.kind = ArchivedKind::status;
  // The payload is 21 zero bytes and the values below are put in by hand, so this frame tests
  // storage and not the status decoder. The two SSIDs, 11 and 0, come back from the file as
  // PACSAT-11 and STATUS-0.
  const support::Bytes bytes = support::ax25("PACSAT", 11, "STATUS", 0, support::kUi, support::Bytes(21, 0));
  set_archived_bytes(a, bytes.data(), static_cast<int>(bytes.size()));
  add_status_value(a, "TXA", 1);
  add_status_value(a, "TX Pwr", 10);
  // 0x5C is 92, which the test below expects both as the raw integer and as the value 92.0.
  add_status_value(a, "BCR", 0x5C);
  return a;
}

// Puts one telemetry and one status frame through the writer, then reads the tables with plain SQL
// instead of ArchiveReader, so that an error shared by writer and reader could not hide itself.
TEST(Archive, KnownFramesFieldByField) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  // Frame number 1 with two channels: channel 0 has raw 7 and value 3.5, channel 1 raw 10 and
  // value 6.0, as the rows expected further down show.
  ArchivedFrame tlm = telemetry_frame(1, 1700000000123, true, 2);
  // A value without calibration, and a channel the frame carries twice.
  add_channel_value(tlm, 90, "", 17, false, 0.0f, "");
  // Channel 1 is already in the frame with raw 10. Both readings must be stored as rows of their
  // own, in frame order, so the second must not replace the first.
  add_channel_value(tlm, 1, "Ch 1", 4, true, 3.0f, "mA");
  // Copied before the submit, since the frame is moved into the writer and its contents can't be
  // relied on afterwards.
  const std::vector<uint8_t> tlm_bytes(tlm.bytes, tlm.bytes + tlm.len);
  ArchivedFrame status = status_frame(1700000000500);
  {
    // open() gives a Started<ArchiveWriter>, whose -> reaches the worker inside it. The block ends
    // the writer's life before the file is examined.
    auto w = ArchiveWriter::open(path, quick());
    ASSERT_TRUE(w->submit(std::move(tlm)));
    ASSERT_TRUE(w->submit(std::move(status)));
    ASSERT_TRUE(w->flush(kWait));
    const ArchiveState s = w->state();
    EXPECT_TRUE(s.ok) << s.reason;
    EXPECT_EQ(s.frames_written, 2u);
    // Two channels made by telemetry_frame(), two added by hand and three status fields: 2 + 2 + 3
    // = 7.
    EXPECT_EQ(s.values_written, 7u);
    EXPECT_EQ(s.values_waiting, 0u);
  }

  ArchiveFile file(path);
  EXPECT_EQ(file.count("PRAGMA user_version"), kArchiveSchemaVersion);
  EXPECT_EQ(file.text("PRAGMA journal_mode"), "wal");
  // Ordering by id relies on ids rising in the order of submission: the telemetry frame is read
  // first, then the status frame.
  SQLite::Statement frames(file.db(),
                           "SELECT id, time_ms, recorded, satellite, source, destination, kind, bytes FROM frames ORDER BY id");
  ASSERT_TRUE(frames.executeStep());
  const int64_t tlm_id = frames.getColumn(0).getInt64();
  EXPECT_EQ(frames.getColumn(1).getInt64(), 1700000000123);
  EXPECT_EQ(frames.getColumn(2).getInt(), 1);
  EXPECT_EQ(frames.getColumn(3).getString(), "DOVE");
  EXPECT_EQ(frames.getColumn(4).getString(), "DOVE-1");
  EXPECT_EQ(frames.getColumn(5).getString(), "TLM-0");
  EXPECT_EQ(frames.getColumn(6).getString(), "telemetry");
  // The string is built from the column's byte count, so zero bytes inside the frame do not cut it
  // short.
  const std::string blob = frames.getColumn(7).getString();
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.end()), tlm_bytes);
  ASSERT_TRUE(frames.executeStep());
  const int64_t status_id = frames.getColumn(0).getInt64();
  EXPECT_EQ(frames.getColumn(3).getString(), "PACSAT");
  EXPECT_EQ(frames.getColumn(4).getString(), "PACSAT-11");
  EXPECT_EQ(frames.getColumn(5).getString(), "STATUS-0");
  EXPECT_EQ(frames.getColumn(6).getString(), "status");
  EXPECT_FALSE(frames.executeStep());

  struct Row {
    int64_t frame;
    int64_t time_ms;
    const char* satellite;
    const char* key;  // as the shell prints it
    const char* name;
    int raw;
    const char* value;  // "" for NULL
    const char* units;
  };
  // The rows must stand in the order of the query, by frame and then by seq. That is why the
  // second reading of channel 1 comes after channel 90 and not beside the first.
  const Row want[] = {
      {tlm_id, 1700000000123, "DOVE", "0", "Ch 0", 7, "3.5", "mA"},
      {tlm_id, 1700000000123, "DOVE", "1", "Ch 1", 10, "6.0", "mA"},
      {tlm_id, 1700000000123, "DOVE", "90", "", 17, "", ""},
      {tlm_id, 1700000000123, "DOVE", "1", "Ch 1", 4, "3.0", "mA"},
      {status_id, 1700000000500, "PACSAT", "TXA", "TXA", 1, "1.0", ""},
      {status_id, 1700000000500, "PACSAT", "TX Pwr", "TX Pwr", 10, "10.0", ""},
      {status_id, 1700000000500, "PACSAT", "BCR", "BCR", 92, "92.0", ""},
  };
  SQLite::Statement values(file.db(),
                           "SELECT frame, time_ms, satellite, key, name, raw, value, units, typeof(key) FROM frame_values "
                           "ORDER BY frame, seq");
  for (const Row& r : want) {
    SCOPED_TRACE(std::string(r.satellite) + " " + r.key);
    ASSERT_TRUE(values.executeStep());
    EXPECT_EQ(values.getColumn(0).getInt64(), r.frame);
    EXPECT_EQ(values.getColumn(1).getInt64(), r.time_ms);
    EXPECT_EQ(values.getColumn(2).getString(), r.satellite);
    EXPECT_EQ(values.getColumn(3).getString(), r.key);
    EXPECT_EQ(values.getColumn(4).getString(), r.name);
    EXPECT_EQ(values.getColumn(5).getInt(), r.raw);
    // An uncalibrated value has to be NULL. Channel 90 was added with 0.0 as a placeholder, and
    // storing that would look like a real measurement of zero.
    if (*r.value == '\0') {
      EXPECT_TRUE(values.getColumn(6).isNull());
    } else {
      EXPECT_EQ(values.getColumn(6).getString(), r.value);
    }
    EXPECT_EQ(values.getColumn(7).getString(), r.units);
    // Channel numbers are integers and status fields text, so `key = 35` and `key = 'BCR'` both work.
    EXPECT_EQ(values.getColumn(8).getString(), r.frame == status_id ? "text" : "integer");
  }
  // The loop above proves that the expected rows are there; this proves that no eighth one follows
  // them.
  EXPECT_FALSE(values.executeStep());
  EXPECT_EQ(file.text("PRAGMA integrity_check"), "ok");
}

// Runs the same import twice on one file. Frames with a recorded time are recognised the second
// time, while those without one are stored again, as their time does not identify them.
TEST(Archive, ReimportAddsNothingButUnrecordedFramesAreKeptEachTime) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  auto import = [&] {
    auto w = ArchiveWriter::open(path, quick());
    // Fifty frames at fifty different times, 1000 to 1049, each with the default 80 channels.
    for (int i = 0; i < 50; ++i) w->submit(telemetry_frame(i, 1000 + i, true));
    // All three share the time 5000 and are marked as not recorded.
    for (int i = 0; i < 3; ++i) w->submit(telemetry_frame(i, 5000, false));
    EXPECT_TRUE(w->flush(kWait));
    return w->state();
  };
  const ArchiveState first = import();
  EXPECT_EQ(first.frames_written, 53u);
  EXPECT_EQ(first.frames_duplicate, 0u);
  const ArchiveState again = import();
  EXPECT_EQ(again.frames_written, 3u);
  // Values of duplicate frames are not counted as written: of the 53 frames submitted again, the
  // three unrecorded ones bring 240 values.
  EXPECT_EQ(again.values_written, 3u * 80);
  EXPECT_EQ(again.frames_duplicate, 50u);

  {
    ArchiveFile file(path);
    // 53 frames from the first import and 3 from the second.
    EXPECT_EQ(file.count("SELECT count(*) FROM frames"), 56);
    EXPECT_EQ(file.count("SELECT count(*) FROM frame_values"), 56 * 80);
    EXPECT_EQ(file.count("SELECT count(*) FROM frames WHERE recorded = 0"), 6);
  }

  // The rule is over satellite, time and bytes: change any one and the frame is new.
  auto w = ArchiveWriter::open(path, quick());
  ArchivedFrame other_bytes = telemetry_frame(0, 1000, true);
  // Flipping the lowest bit of the last byte leaves length, time and satellite as they were, so
  // the bytes alone make this frame new.
  other_bytes.bytes[other_bytes.len - 1] ^= 1;
  // Frame 1 of the import is already stored at 1001. This is frame 0's content at that time, so it
  // counts as new by its bytes there and by its time against frame 0.
  ArchivedFrame other_time = telemetry_frame(0, 1001, true);
  ArchivedFrame other_satellite = telemetry_frame(0, 1000, true);
  set_archive_text(other_satellite.satellite, "WEBER");
  ArchivedFrame same = telemetry_frame(0, 1000, true);
  // The list holds pointers because the elements of an initializer list are const: frames listed
  // by value would be copied and could not be moved into the writer.
  for (ArchivedFrame* f : {&other_bytes, &other_time, &other_satellite, &same}) w->submit(std::move(*f));
  ASSERT_TRUE(w->flush(kWait));
  // The three altered frames are new; the unaltered one is the single duplicate.
  EXPECT_EQ(w->state().frames_written, 3u);
  EXPECT_EQ(w->state().frames_duplicate, 1u);
}

// Stores two satellites' frames in one transaction and asks for series by satellite, channel and
// time. It covers the order of the points, both ends of the range, runs that cross its start, and
// ranges that hold nothing.
TEST(Archive, SeriesOfOneChannelOverATimeRange) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  const int64_t t0 = 1700000000000;
  const int64_t minute = 60000;
  {
    ArchiveOptions o = quick();
    o.batch_ms = 60000;  // one transaction, brought by the flush
    auto w = ArchiveWriter::open(path, o);
    // Three hours of frames a minute apart, in one burst (so rows hold runs), submitted out of
    // time order; a WEBER frame with the same channels at each time; an uncalibrated value and a
    // channel renamed by a later calibration file.
    for (int i = 179; i >= 0; --i) {
      w->submit(telemetry_frame(i, t0 + i * minute, true, 4));
      // The frame number is 1000 higher so that the raw values differ from DOVE's at the same
      // minute. At minute 60 channel 1 is 167 for DOVE and 255 for WEBER, so a series that mixed
      // the satellites would fail the check of raw values.
      ArchivedFrame weber = telemetry_frame(i + 1000, t0 + i * minute, true, 4);
      set_archive_text(weber.satellite, "WEBER");
      w->submit(std::move(weber));
    }
    // Made without channels of its own, twenty-one minutes after the last frame of the burst, so
    // that it carries just the two values added below.
    ArchivedFrame late = telemetry_frame(500, t0 + 200 * minute, true, 0);
    add_channel_value(late, 2, "", 99, false, 0, "");
    add_channel_value(late, 3, "Panel +X", 42, true, 1.5f, "A");
    w->submit(std::move(late));
    ASSERT_TRUE(w->flush(kWait));
    ASSERT_TRUE(w->state().ok) << w->state().reason;
  }
  {
    ArchiveFile file(path);
    // The two satellites have 2 * 180 * 4 + 2 = 1442 values. The limit works out at 72 rows, far
    // below one row a value.
    EXPECT_LT(file.count("SELECT count(*) FROM samples"), 181 * 4 / 10) << "a burst is stored in runs";
  }

  ArchiveReader r;
  ASSERT_TRUE(r.open(path)) << r.error();
  std::vector<SeriesPoint> s;
  // The middle hour: runs that began up to an hour before it must be found too.
  ASSERT_TRUE(r.series("DOVE", 1, t0 + 60 * minute, t0 + 120 * minute, s)) << r.error();
  // Both ends of the range belong to it: minutes 60 to 120 are 61 points.
  ASSERT_EQ(s.size(), 61u);
  for (std::size_t k = 0; k < s.size(); ++k) {
    const int n = 60 + static_cast<int>(k);
    // Points come back oldest first, although the frames were submitted newest first.
    EXPECT_EQ(s[k].time_ms, t0 + n * minute);
    EXPECT_TRUE(s[k].calibrated);
    // Narrowed to float before the comparison, since the values were floats when they were put
    // into the frames.
    EXPECT_EQ(static_cast<float>(s[k].value), telemetry_value(n, 1));
    // The raw value is one byte and wraps: for n = 60, 60 * 7 + 3 = 423, which becomes 167.
    EXPECT_EQ(s[k].raw, static_cast<unsigned>((n * 7 + 3) & 0xFF));
  }

  ASSERT_TRUE(r.series("DOVE", 2, t0 + 190 * minute, t0 + 300 * minute, s));
  // Minutes 190 to 300 hold the late frame alone, at minute 200. Its uncalibrated value is still a
  // point of the series, with the raw value to show.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].calibrated);
  EXPECT_EQ(s[0].raw, 99u);

  // Under either name, channel 3 is one series.
  ASSERT_TRUE(r.series("DOVE", 3, t0 + 179 * minute, t0 + 200 * minute, s));
  // The last frame of the burst, at minute 179, and the late one at minute 200 sit exactly on the
  // two ends of the range.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].value, 1.5);

  struct Empty {
    const char* what;
    const char* satellite;
    int channel;
    int64_t from, to;
  };
  const Empty empties[] = {
      {"no such channel", "DOVE", 60, t0, t0 + 1000 * minute},
      {"no such satellite", "LUSAT", 1, t0, t0 + 1000 * minute},
      {"before the first frame", "DOVE", 1, 0, t0 - 1},
      {"after the last", "DOVE", 1, t0 + 201 * minute, INT64_MAX},
      {"range backwards", "DOVE", 1, t0 + 100 * minute, t0},
  };
  for (const Empty& e : empties) {
    SCOPED_TRACE(e.what);
    // A point left over from before must be gone afterwards: series() replaces what the caller's
    // vector holds, also when it finds nothing, and finding nothing is a success.
    s.push_back(SeriesPoint{});
    ASSERT_TRUE(r.series(e.satellite, e.channel, e.from, e.to, s));
    EXPECT_TRUE(s.empty());
  }
  // The widest range there is.
  ASSERT_TRUE(r.series("WEBER", 0, INT64_MIN, INT64_MAX, s));
  // The late frame was DOVE's, so WEBER has its 180 burst frames. With INT64_MIN as the start, the
  // search for runs that began earlier has no room to step back without overflowing.
  EXPECT_EQ(s.size(), 180u);

  std::vector<ArchivedChannel> ch;
  ASSERT_TRUE(r.channels("DOVE", ch));
  ASSERT_EQ(ch.size(), 4u);
  EXPECT_EQ(ch[0].channel, 0);
  EXPECT_EQ(ch[0].name, "Ch 0");
  EXPECT_EQ(ch[0].units, "mA");
  EXPECT_EQ(ch[2].name, "Ch 2") << "a later value without calibration has no name to give";
  EXPECT_EQ(ch[3].name, "Panel +X") << "the name it was last stored under";
  EXPECT_EQ(ch[3].units, "A");
  ASSERT_TRUE(r.channels("LUSAT", ch));
  // The list still held DOVE's four channels before this call, so it has to be emptied for an
  // unknown satellite.
  EXPECT_TRUE(ch.empty());
}

// One reader goes through all the cases in turn, so it also shows that a failed open() does not
// prevent a later one from succeeding.
TEST(ArchiveReader, FilesThatCannotBeRead) {
  TempDir dir;
  ArchiveReader r;
  std::vector<SeriesPoint> s;
  // Asked before any open(): the answer is false, not an empty series.
  EXPECT_FALSE(r.series("DOVE", 1, 0, 1, s));
  EXPECT_FALSE(r.open(dir.file("missing.sqlite")));
  EXPECT_NE(r.error().find("cannot open"), std::string::npos) << r.error();

  // A file without a schema yet reads as empty.
  std::ofstream(dir.file("empty.sqlite")).close();
  ASSERT_TRUE(r.open(dir.file("empty.sqlite"))) << r.error();
  ASSERT_TRUE(r.series("DOVE", 1, 0, INT64_MAX, s));
  EXPECT_TRUE(s.empty());

  {
    // SQLiteCpp opens read-only by default, so both flags are needed to make the file. The block
    // closes it before the reader tries it.
    SQLite::Database newer(dir.file("newer.sqlite"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    newer.exec("PRAGMA user_version = 99");
  }
  EXPECT_FALSE(r.open(dir.file("newer.sqlite")));
  EXPECT_NE(r.error().find("newer"), std::string::npos) << r.error();
}

// Makes the file `name` in one of the older (or foreign) forms, by hand with SQLite's C API.
using MakeFile = void (*)(const std::string& path);

void exec_all(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // A fatal assertion returns from this helper only; the test that called it goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // The message is SQLite's own allocation and must go back to sqlite3_free(), which accepts the
  // null left when nothing failed.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Each case makes a file in a directory of its own, opens it with the writer and then checks that
// the result is a full archive of the current version: its version number, journal mode, frames,
// directory and passes.
TEST(ArchiveMigration, EveryOlderVersionOpensAndIsWritten) {
  struct Case {
    const char* what;
    MakeFile make;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}},
      {"an empty file (version 0)", [](const std::string& p) { std::ofstream(p).close(); }},
      // Version 0 made by hand: a database with settings of its own and no tables.
      {"an SQLite file without tables (version 0)",
       [](const std::string& p) {
         // The rollback journal is chosen explicitly, so the "wal" found at the end shows that the
         // writer changed the mode of an existing file.
         exec_all(p, "PRAGMA page_size = 1024; PRAGMA journal_mode = DELETE; PRAGMA user_version = 0; VACUUM;");
       }},
      {"a version 0 file whose tables were all dropped",
       [](const std::string& p) { exec_all(p, "CREATE TABLE t (x); DROP TABLE t;"); }},
      // Version 1 as the earlier program left it: frames, no PACSAT directory.
      {"a version 1 file holding frames",
       [](const std::string& p) {
         {
           // The current writer makes the file, which is then taken back to the older form. The
           // inner block ends the writer first, so the statements that drop tables run on a
           // connection with no writer beside it.
           auto w = ArchiveWriter::open(p, quick());
           // Stored at 500, apart from the frame at 1000 written after the migration, so the
           // counts for 1000 below are the same in every case.
           w->submit(telemetry_frame(2, 500, true));
           ASSERT_TRUE(w->flush(kWait));
         }
         // Both tables have to go together with the version number: with either left in place the
         // file would not have the form of version 1.
         exec_all(p, "DROP TABLE passes; DROP TABLE pacsat_files; PRAGMA user_version = 1;");
       }},
      // Version 2: the PACSAT directory, no passes yet.
      {"a version 2 file holding frames and a directory row",
       [](const std::string& p) {
         {
           auto w = ArchiveWriter::open(p, quick());
           w->submit(telemetry_frame(2, 500, true));
           ASSERT_TRUE(w->flush(kWait));
         }
         // The directory table stays, with a row in it, and just the passes table is dropped, so
         // the step from version 2 meets a table already in use.
         exec_all(p, "INSERT INTO pacsat_files VALUES ('PACSAT', 7, 'n', 'e', NULL, NULL, NULL, NULL, '', '', '', '',"
                     " 0, 0, 'directory', 1); DROP TABLE passes; PRAGMA user_version = 2;");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("a.sqlite");
    c.make(path);
    {
      auto w = ArchiveWriter::open(path, quick());
      w->submit(telemetry_frame(1, 1000, true));
      ASSERT_TRUE(w->flush(kWait)) << w->state().reason;
      // The count is this writer's own. It stays 1 even where the file already held a frame from
      // an earlier writer.
      EXPECT_EQ(w->state().frames_written, 1u);
    }
    ArchiveFile file(path);
    EXPECT_EQ(file.count("PRAGMA user_version"), kArchiveSchemaVersion);
    EXPECT_EQ(file.count("SELECT count(*) FROM frames WHERE time_ms = 1000"), 1);
    EXPECT_EQ(file.count("SELECT count(*) FROM frame_values WHERE time_ms = 1000"), 80);
    EXPECT_EQ(file.text("PRAGMA journal_mode"), "wal");
    // The directory's table is there and takes a row.
    ArchivePacsatDirectory dir_store;
    ASSERT_TRUE(dir_store.open(path, 1000, 1000)) << dir_store.error();
    ArchivedPacsatFile f;
    f.satellite = "PACSAT";
    f.state = "partial";
    EXPECT_TRUE(dir_store.save({f})) << dir_store.error();
    // And so is the passes' table.
    ArchivedPass pass;
    pass.satellite = "DOVE";
    pass.aos_ms = 1000;
    pass.max_ms = 2000;
    pass.los_ms = 3000;
    std::string error;
    // The pass, from 1000 to 3000, lies well inside the range 0 to 10000 given for saving and for
    // reading back.
    EXPECT_TRUE(save_passes(path, "DOVE", 0, 10000, {pass}, 1000, error)) << error;
    std::vector<ArchivedPass> back;
    EXPECT_TRUE(read_passes(path, "DOVE", 0, 10000, back, error)) << error;
    EXPECT_EQ(back.size(), 1u);
  }
}

// Saves two files that differ in satellite alone, saves one of them again with new contents, and
// checks that its row was replaced and the other left as it was.
TEST(ArchivePacsat, DirectoryRowsReplacedByKeyAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchivePacsatDirectory store;
  ASSERT_TRUE(store.open(path, 1000, 1000)) << store.error();
  ArchivedPacsatFile a;
  a.satellite = "WEBER";
  // The largest 32-bit number: it must come back as 4294967295 and not as -1, so it has to travel
  // as a 64-bit integer.
  a.file_number = 0xFFFFFFFF;
  a.name = "it's";  // quotes travel as values, not SQL
  a.size = -1;
  a.state = "partial";
  a.bytes_held = 10;
  // Same file number, other satellite. Both rows must be kept, which makes the satellite part of
  // the key.
  ArchivedPacsatFile b = a;
  b.satellite = "LUSAT";
  ASSERT_TRUE(store.save({a, b})) << store.error();
  a.size = 300;
  a.bytes_held = 300;
  a.state = "complete";
  a.title = "Keps";
  ASSERT_TRUE(store.save({a}));
  std::vector<ArchivedPacsatFile> rows;
  std::string error;
  ASSERT_TRUE(read_pacsat_directory(path, rows, error)) << error;
  // Three rows were saved, but the third has the key of the first and takes its place.
  ASSERT_EQ(rows.size(), 2u);
  // LUSAT comes first although it was saved second, so the rows are not in the order of saving.
  EXPECT_EQ(rows[0].satellite, "LUSAT");
  EXPECT_EQ(rows[0].size, -1);
  EXPECT_EQ(rows[1].file_number, 0xFFFFFFFFll);
  EXPECT_EQ(rows[1].name, "it's");
  EXPECT_EQ(rows[1].size, 300);
  EXPECT_EQ(rows[1].state, "complete");
  EXPECT_EQ(rows[1].title, "Keps");
  ArchivedPacsatFile wrong = a;
  // The key is that of a valid row; the state alone makes the save fail.
  wrong.state = "nonsense";
  EXPECT_FALSE(store.save({wrong}));
  // A missing archive is an error; one with no schema yet holds no directory.
  EXPECT_FALSE(read_pacsat_directory(dir.file("missing.sqlite"), rows, error));
  std::ofstream(dir.file("empty.sqlite")).close();
  EXPECT_TRUE(read_pacsat_directory(dir.file("empty.sqlite"), rows, error)) << error;
  // The list held two rows earlier in the test, so it must have been emptied since.
  EXPECT_TRUE(rows.empty());
}

// A file refused for any of these reasons must keep its size, while the writer stays alive, says
// why and holds on to the frames it was given.
TEST(ArchiveMigration, FilesThatAreNotOursAreLeftAlone) {
  struct Case {
    const char* what;
    MakeFile make;
    const char* reason;
  };
  // The reasons are compared whole. A change of the archive's schema version therefore needs the
  // "knows 3" text changed too, and version 7 must stay above the current one for its case to mean
  // anything.
  const Case cases[] = {
      {"another program's database",
       [](const std::string& p) { exec_all(p, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('x');"); },
       "not an archive (it holds other tables)"},
      {"an archive of a newer version", [](const std::string& p) { exec_all(p, "PRAGMA user_version = 7;"); },
       "made by a newer program (schema 7, this one knows 3)"},
      {"a schema version no program writes", [](const std::string& p) { exec_all(p, "PRAGMA user_version = -1;"); },
       "not an archive (schema -1)"},
      {"not SQLite at all",
       [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "not an SQLite file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("a.sqlite");
    c.make(path);
    const auto before = std::filesystem::file_size(path);
    auto w = ArchiveWriter::open(path, quick());
    // The refusal shows in the state some time after open() has returned, so the test waits for it
    // instead of reading the state at once.
    EXPECT_TRUE(w->wait_until([](const ArchiveState& s) { return !s.ok; }, kWait));
    w->submit(telemetry_frame(1, 1000, true));
    // close() returns true here although a frame was left unwritten: its result does not say that
    // everything was stored. The state's values_waiting does.
    EXPECT_TRUE(w->close(0ms));
    const ArchiveState s = w->state();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.frames_written, 0u);
    EXPECT_EQ(s.values_waiting, 80u) << "not written, and said so";
    EXPECT_EQ(std::filesystem::file_size(path), before);
  }
}

// The path's directory is missing at first. Frames submitted meanwhile must wait in the queue and
// reach the file once the directory exists, without the writer being opened again.
TEST(ArchiveWriter, ADirectoryThatAppearsLaterIsWrittenThen) {
  TempDir dir;
  const std::string sub = dir.file("later");
  const std::string path = sub + "/a.sqlite";
  auto w = ArchiveWriter::open(path, quick());
  ASSERT_TRUE(w->wait_until([](const ArchiveState& s) { return !s.ok; }, kWait));
  EXPECT_EQ(w->state().reason, "cannot open (No such file or directory)");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w->submit(telemetry_frame(i, 1000 + i, true)));
  // Five frames of 80 values.
  EXPECT_EQ(w->state().values_waiting, 400u);
  std::filesystem::create_directory(sub);
  // Nothing tells the writer about the new directory, so the flush succeeds only if the writer
  // tries the path again by itself.
  ASSERT_TRUE(w->flush(kWait));
  const ArchiveState s = w->state();
  EXPECT_TRUE(s.ok);
  // The recovery has to clear the earlier reason as well as set ok.
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.frames_written, 5u);
  EXPECT_EQ(s.values_waiting, 0u);
  EXPECT_EQ(ArchiveFile(path).count("SELECT count(*) FROM frame_values"), 400);
}

TEST(ArchiveWriter, ABurstOfFramesOfEverySizeIsWrittenWhole) {
  // Many frames sharing a table's labels, one frame larger than the queue's blocks, frames
  // without values, and the table loaded again part way: every value under the names it came
  // with.
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  auto w = ArchiveWriter::open(path, quick());
  ArchivedFrame first = telemetry_frame(0, 1000, true, 80);
  std::shared_ptr<const ArchiveLabels> old_names = first.labels;
  // A copy, not an edit in place: frames already queued share the old labels through their
  // pointer, and a change there would rename values that came before it.
  auto new_names = std::make_shared<ArchiveLabels>(*old_names);
  set_archive_text((*new_names)[5].name, "Renamed");
  uint64_t values = 0;
  int64_t renamed = 0, kept = 0;
  for (int n = 0; n < 3000; ++n) {
    // Every seventh frame, starting with frame 0, has no values: 429 of the 3000. The other 2571
    // carry 80 each.
    ArchivedFrame f = telemetry_frame(n, 1000 + n, true, n % 7 == 0 ? 0 : 80);
    if (n % 7 != 0) {
      f.labels = n < 2000 ? old_names : new_names;
      // The conditional picks which counter is incremented: 1714 frames keep the old name and 857
      // come after the change.
      ++(n < 2000 ? kept : renamed);
    }
    values += f.values.size();
    ASSERT_TRUE(w->submit_or_wait(f));
  }
  ArchivedFrame huge = telemetry_frame(9999, 999999, true, 0);
  // Channel numbers wrap at 80, so each channel occurs 375 times within this one frame.
  for (int i = 0; i < 30000; ++i) add_channel_value(huge, i % 80, "Big", static_cast<unsigned>(i & 0xFF), true, 1.0f, "V");
  values += huge.values.size();
  ASSERT_TRUE(w->submit_or_wait(huge));
  // No flush comes before it, so the close itself has to bring everything still queued into the
  // file.
  EXPECT_TRUE(w->close(kWait));
  const ArchiveState s = w->state();
  EXPECT_TRUE(s.ok) << s.reason;
  EXPECT_EQ(s.frames_written, 3001u);
  EXPECT_EQ(s.values_written, values);
  EXPECT_EQ(s.values_dropped, 0u);
  ArchiveFile file(path);
  EXPECT_EQ(file.count("SELECT count(*) FROM frames"), 3001);
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values"), static_cast<int64_t>(values));
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values WHERE name = 'Big'"), 30000);
  // Frame n of telemetry_frame() has channel 5 at 0.5 * raw + 5, under the name of its time.
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values WHERE key = 5 AND name = 'Ch 5'"), kept);
  // The huge frame has values for key 5 too, but under the name Big, so filtering by name keeps
  // them out of both counts.
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values WHERE key = 5 AND name = 'Renamed'"), renamed);
  // Time 3001 belongs to frame 2001, just after the change of names and not a multiple of 7, so it
  // has values. They are multiples of one half, which the six decimals of to_string() give
  // exactly.
  EXPECT_EQ(file.count("SELECT count(*) FROM frame_values WHERE key = 5 AND time_ms = 3001 AND name = 'Renamed'"
                       " AND value = " + std::to_string(telemetry_value(2001, 5))),
            1);
}

// Whether the descriptor becomes readable within the wait.
bool readable(int fd, std::chrono::milliseconds wait) {
  // A wait of 0 ms makes poll() look once without blocking. A timeout gives 0 and an error -1, and
  // both read as not readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Follows the descriptor through a failed open and the recovery without submitting a frame, so
// both notifications must come from the writer's own attempts.
TEST(ArchiveWriter, ItsDescriptorTellsAFailureAndTheRecovery) {
  // A console waiting on descriptors, with no frame coming, must still learn of both.
  TempDir dir;
  const std::string later = dir.file("later");
  auto w = ArchiveWriter::open(later + "/a.sqlite", quick());
  ASSERT_GE(w->wakeup_fd(), 0);
  ASSERT_TRUE(readable(w->wakeup_fd(), kWait));
  // Reading the state here also matters for the order: a failure's notification left uncleared
  // would satisfy the second wait before any recovery.
  EXPECT_FALSE(w->state().ok);
  EXPECT_FALSE(readable(w->wakeup_fd(), 0ms)) << "reading the state clears it";
  ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
  ASSERT_TRUE(readable(w->wakeup_fd(), kWait));
  EXPECT_TRUE(w->state().ok);
}

TEST(ArchiveWriter, CloseWritesWhatWaitsAndLaterCallsDoNothing) {
  TempDir dir;
  const std::string path = dir.file("a.sqlite");
  ArchiveOptions o = quick();
  o.batch_ms = 60000;  // only the close brings the transaction
  auto w = ArchiveWriter::open(path, o);
  for (int i = 0; i < 10; ++i) w->submit(telemetry_frame(i, i, true));
  // A limit of zero does not discard the queue: the ten frames are written and the close still
  // reports true.
  EXPECT_TRUE(w->close(0ms));
  const ArchiveState s = w->state();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.frames_written, 10u);
  EXPECT_EQ(s.values_waiting, 0u);
  // After the close a submit is refused with false, and the counts below show that the frame did
  // not reach the file.
  EXPECT_FALSE(w->submit(telemetry_frame(99, 99, true)));
  EXPECT_TRUE(w->close(0ms));
  EXPECT_EQ(w->state().frames_written, 10u);
  EXPECT_EQ(ArchiveFile(path).count("SELECT count(*) FROM frames"), 10);
}

// The writer and its checkpointer block the main thread's signals themselves: their caller has
// none blocked here.
TEST(ArchiveWriter, ItsThreadsLeaveSignalsToTheMainThread) {
  TempDir dir;
  // Taken before the writer starts, so that the check below looks at the threads it adds and not
  // at the test program's own.
  const std::set<int> before = support::thread_ids();
  std::unique_ptr<ArchiveWriter> w;
  {
    // A new thread inherits the signal mask of the one that makes it. With signals blocked here,
    // the writer's threads would pass the check without having blocked anything themselves.
    const support::SignalsUnblocked unblocked;
    Started<ArchiveWriter> started = ArchiveWriter::open(dir.file("a.sqlite"), quick());
    ASSERT_TRUE(started) << started.reason();
    // Moves the writer out of the Started, which ends with this block, so that its threads are
    // still running when they are examined.
    w = started.take();
  }
  int started = 0;
  EXPECT_EQ(support::threads_taking_signals(before, started), 0);
  // The writer and its checkpointer. Without this count, the zero above would also hold if no new
  // thread had been found.
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(w->close(0ms));
}

}  // namespace
}  // namespace satcon
