/*
 * Queries the device through the protocol, which keeps the parsed status, and words a status for
 * display; the formatters read only the status passed in, so a partial one works too.
 */
#include "uDeviceQuery.h"

#include "uSettingsCodes.h"

bool DeviceQuery::QueryStatus(TDeviceProtocol& protocol) {
  // Purged before sending: stale bytes would otherwise be parsed as this reply, and a later purge
  // could drop its start.
  protocol.Port().PurgeRx();
  protocol.SendText(StatusQuery);
  return protocol.ReadReply();
}

std::array<std::string, 5> DeviceQuery::DetailLines(const TDeviceStatus& status) {
  // Labels are padded to seven characters so the equals signs line up.
  return {" Serial = " + status.FSerial, "Version = " + status.FVersion, "     PC = " + status.FPCSpeed,
          "   Mode = " + status.FMode, "   Data = " + status.FDataSettings};
}

std::string DeviceQuery::UpdatedLine(const TDeviceStatus& status) { return "--- Updated " + status.FSerial + " ---"; }

std::vector<std::string> DeviceQuery::DetailMeanings(const TDeviceStatus& status) {
  std::vector<std::string> lines;
  if (const std::string data = SpellDataSettings(status.FDataSettings); !data.empty())
    lines.push_back("Data = " + status.FDataSettings + ": the data port at " + data);
  // Matched exactly against the item "57600", not the command code "5"; items are distinct, so at
  // most one line is added.
  for (const TSettingChoice& speed : PCSpeedChoices) {
    if (status.FPCSpeed == speed.Item)
      lines.push_back("PC = " + status.FPCSpeed + ": the PC port at " + status.FPCSpeed + " baud");
  }
  return lines;
}
