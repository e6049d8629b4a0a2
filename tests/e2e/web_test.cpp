// The console's --http: the web view's grid, totals, status and uptime are what the T view shows
// on the real console's screen for the same frames, and the monitor says where the view is.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

class Web : public ConsoleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(write_file(file("DOVE"), dove_calibration())); }
};

TEST_F(Web, TheGridIsTheTViewsCellForCell) {
  start({"D", "--http", ":0"});
  // Printed before the screen was taken, and shown on the monitor.
  const std::string& out = con().output();
  const std::size_t at = out.find("satcon: web view on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t host = at + std::strlen("satcon: web view on http://");
  const std::string address = out.substr(host, out.find('/', host) - host);
  wait_text("web view on http://" + address + "/");
  const int port = std::stoi(address.substr(address.find(':') + 1));

  keys("T");
  wait_at(25, 67, "Key=Quit");
  feed(kiss(dove_uptime_frame()) + kiss(dove_tlm_frame()) + kiss(dove_status_frame()));
  wait_screen({{24, 10, std::string(kDoveTotals)}, {25, 1, std::string(kDoveStatus)}});

  httplib::Client client("127.0.0.1", port);
  nlohmann::json t;
  // The view decodes on a thread of its own: wait until it has the status frame too.
  ASSERT_TRUE(con().wait_until([&] {
    auto res = client.Get("/api/telemetry/DOVE");
    if (!res || res->status != 200) return false;
    t = nlohmann::json::parse(res->body);
    return !t["status"]["text"].is_null();
  }));
  ASSERT_EQ(t["telemetry"]["channels"].size(), 7u);
  for (const auto& c : t["telemetry"]["channels"]) {
    const int ch = c["channel"];
    std::string cell = screen().text(2 + ch / 3, 1 + 26 * (ch % 3), 25);
    cell.erase(cell.find_last_not_of(' ') + 1);
    EXPECT_EQ(c["cell"], cell) << "channel " << ch << "\n" << screen().dump();
  }
  EXPECT_EQ(t["totals"]["text"], kDoveTotals);
  EXPECT_EQ(t["status"]["text"], kDoveStatus);
  EXPECT_EQ(t["uptime"]["text"], screen().text(1, 1, 21));
  keys(" ");
  keys("Q");
  expect_exit(0);
}

TEST_F(Web, AnAddressInUseEndsTheConsoleBeforeItsScreen) {
  httplib::Server other;
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  run.start({"D", "--http", ":" + std::to_string(port)}, false);
  auto status = con().wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(con().output().find("satcon: cannot serve HTTP on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << con().output();
}

}  // namespace
}  // namespace satcon::e2e
