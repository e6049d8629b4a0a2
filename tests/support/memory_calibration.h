// Calibration files held in memory, for the pipeline's and the console's tests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "telemetry/telemetry.h"

namespace satcon::support {

// Each satellite's file text by its table index; a satellite with none fails as a missing file
// does. `loads` counts the tables given.
class MemoryCalibration final : public CalibrationSource {
 public:
  ChannelTable* load_calibration(int index) override {
    auto it = files.find(index);
    if (it == files.end()) {
      failure_ = "cannot use calibration file " + std::string(satellite_name(index)) + ": no such file";
      return nullptr;
    }
    ++loads;
    std::unique_ptr<ChannelTable>& table = tables_[index];
    if (!table) table = std::make_unique<ChannelTable>();
    parse_calibration(it->second, *table);
    return table.get();
  }
  const std::string& failure() const override { return failure_; }
  std::map<int, std::string> files;
  int loads = 0;

 private:
  std::map<int, std::unique_ptr<ChannelTable>> tables_;
  std::string failure_;
};

}  // namespace satcon::support
