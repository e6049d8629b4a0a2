// The simulated satellite's side of requests: requests built by the station's own builders
// are read back, answered, queued and served; unknown files are refused with -2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "pacsat/pacsat.h"
#include "pacsat_store.h"

namespace satcon::sim {
namespace {

std::vector<uint8_t> request_frame(int pid, const std::vector<uint8_t>& info, const char* station = "G0ABC") {
  AddressField sat, me;
  std::strcpy(sat.call, "PACSAT");
  sat.ssid = 11;
  EXPECT_TRUE(parse_station_address(station, me, nullptr));
  std::vector<uint8_t> f(300);
  const int n = build_ui_frame(sat, me, static_cast<uint8_t>(pid), info.data(), static_cast<int>(info.size()),
                               f.data(), static_cast<int>(f.size()));
  f.resize(static_cast<std::size_t>(n));
  return f;
}

std::string text_of(const Frame& f) { return std::string(f.info.begin(), f.info.end()); }

TEST(PacsatServer, AnswersQueuesAndSendsTheHolesAskedFor) {
  const std::vector<StoreFile> files = demo_store(0);
  ASSERT_FALSE(files.empty());
  const StoreFile& file = files[0];
  PacsatServer server(0, files, 100);

  FileRequest r;
  r.file_number = file.number;
  r.holes = {{10, 150}, {static_cast<uint32_t>(file.bytes.size()) - 5, 0xFFFF}};  // the last past the end
  const auto frame = request_frame(kPidFileBroadcast, build_file_request(r));
  ASSERT_TRUE(server.uplink(frame.data(), frame.size()));

  Frame out;
  ASSERT_TRUE(server.next(out));
  EXPECT_EQ(out.dst.call, "G0ABC");
  PbResponse resp;
  const std::string ok = text_of(out);
  ASSERT_TRUE(parse_pb_response(out.info.data(), static_cast<int>(out.info.size()), "G0ABC", resp)) << ok;
  EXPECT_TRUE(resp.ok);

  ASSERT_TRUE(server.next(out));
  PbStatus st;
  ASSERT_TRUE(parse_pb_status(out.dst.call.c_str(), out.info.data(), static_cast<int>(out.info.size()), st));
  EXPECT_TRUE(st.holds("G0ABC"));

  // The pieces cover exactly the holes, clipped to the file.
  HoleList got;
  while (server.queued() > 0) {
    ASSERT_TRUE(server.next(out));
    if (out.pid != kPidFileBroadcast) continue;
    FileBroadcast fb;
    ASSERT_EQ(parse_file_broadcast(out.info.data(), static_cast<int>(out.info.size()), fb), BroadcastError::none);
    EXPECT_EQ(fb.file_number, file.number);
    EXPECT_EQ(0, std::memcmp(fb.data, file.bytes.data() + fb.offset, static_cast<std::size_t>(fb.data_len)));
    got.add(fb.offset, fb.offset + static_cast<uint64_t>(fb.data_len));
  }
  EXPECT_EQ(got.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{
                              {10, 160}, {file.bytes.size() - 5, file.bytes.size()}}));
  // Served: the queue is told empty with the next status.
  bool told = false;
  for (int k = 0; k < 20 && !told; ++k) told = server.next(out) && out.pid == 0xF0;
  ASSERT_TRUE(told);
  EXPECT_EQ(text_of(out), "PB Empty.");
}

TEST(PacsatServer, RefusesFilesItDoesNotHaveAndServesTheDirectory) {
  PacsatServer server(0, demo_store(0));
  FileRequest r;
  r.flags = kFileRequestStart;
  r.file_number = 0xDEAD;
  auto frame = request_frame(kPidFileBroadcast, build_file_request(r));
  ASSERT_TRUE(server.uplink(frame.data(), frame.size()));
  Frame out;
  ASSERT_TRUE(server.next(out));
  EXPECT_EQ(text_of(out), "NO -2 G0ABC");
  EXPECT_EQ(server.queued(), 0u);

  DirRequest d;
  d.holes = {{0, kDirHoleOpenEnd}};
  frame = request_frame(kPidDirBroadcast, build_dir_request(d), "K1XYZ-2");
  ASSERT_TRUE(server.uplink(frame.data(), frame.size()));
  ASSERT_TRUE(server.next(out));
  EXPECT_EQ(text_of(out), "OK K1XYZ");
  ASSERT_TRUE(server.next(out));
  EXPECT_EQ(text_of(out), "PB: K1XYZ\\D");
  int entries = 0;
  while (server.queued() > 0) {
    ASSERT_TRUE(server.next(out));
    DirBroadcast db;
    if (out.pid == kPidDirBroadcast &&
        parse_dir_broadcast(out.info.data(), static_cast<int>(out.info.size()), db) == BroadcastError::none && db.last)
      ++entries;
  }
  EXPECT_EQ(entries, static_cast<int>(demo_store(0).size()));

  // Broadcasts and frames for another satellite are not requests.
  frame = request_frame(0xF0, {'h', 'i'});
  EXPECT_FALSE(server.uplink(frame.data(), frame.size()));
}

}  // namespace
}  // namespace satcon::sim
