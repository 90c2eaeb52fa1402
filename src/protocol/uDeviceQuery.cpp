#include "uDeviceQuery.h"

bool DeviceQuery::QueryStatus(TDeviceProtocol& protocol) {
  protocol.Port().PurgeRx();
  protocol.SendText(StatusQuery);
  return protocol.ReadReply();
}

std::array<std::string, 5> DeviceQuery::DetailLines(const TDeviceStatus& status) {
  return {" Serial = " + status.FSerial, "Version = " + status.FVersion, "     PC = " + status.FPCSpeed,
          "   Mode = " + status.FMode, "   Data = " + status.FDataSettings};
}

std::string DeviceQuery::UpdatedLine(const TDeviceStatus& status) { return "--- Updated " + status.FSerial + " ---"; }
