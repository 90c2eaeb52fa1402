// corvatch_probe: one TCommPort on the Windows driver, driven line by line
// from standard input, one answer line per command on standard output. The
// Linux-side harness (host/WinePortTest.cpp) runs it under Wine and plays
// the device on the far end of the pseudo-terminal behind the COM port.
//
//   port N        SetPortNumber(N), 19200 baud          -> ok | error TEXT
//   open | close  Open / Close                          -> open 0|1 | closed 0|1 | error TEXT
//   write TEXT    Write                                 -> wrote N
//   inqueue       InQueue                               -> inqueue N
//   read N        Read of up to N bytes                 -> read HEX
//   purge         PurgeRx                               -> ok
//   wait MS       WaitForInput                          -> waited ELAPSED_MS INQUEUE
//   events        the port's event names                -> events SEND READ
//   newport       a further port on the same platform   -> events SEND READ
//   baud N        SetBaudRate(N)                        -> ok
//   query         "KVOT" and the reply reader           -> status COMPLETE S V M C D B
//   apply M F P D Q  the settings programmer (list indexes) -> applied 0|1
//   quit

#include "Clock.h"
#include "uComms.h"
#include "uCommsWin32.h"
#include "uProtocol.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::string Hex(const uint8_t* bytes, uint32_t n) {
  std::string text;
  char pair[3];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

struct TProbe {
  TSystemClock Clock;
  TWin32Platform Platform;
  TCommPort Port{Platform};
  TDeviceProtocol Protocol{Port, Clock};
  std::vector<std::unique_ptr<TCommPort>> Others;
};

// Status fields as words; "-" for one the reply did not have.
std::string StatusLine(const TDeviceProtocol& protocol, bool complete) {
  const TDeviceStatus& s = protocol.FStatus;
  std::string line = std::string("status ") + (complete ? "1" : "0");
  for (const std::string* field : {&s.FSerial, &s.FVersion, &s.FMode, &s.FPCSpeed, &s.FDataSettings, &s.FFieldB}) {
    line += " " + (field->empty() ? std::string("-") : *field);
  }
  return line;
}

std::string Run(TProbe& probe, const std::string& command, const std::string& argument) {
  TCommPort& port = probe.Port;
  if (command == "baud") {
    port.SetBaudRate(static_cast<uint32_t>(std::stoul(argument)));
    return "ok";
  }
  if (command == "query") {
    probe.Protocol.SendText("KVOT");
    const bool complete = probe.Protocol.ReadReply();
    return StatusLine(probe.Protocol, complete);
  }
  if (command == "apply") {
    std::istringstream in(argument);
    int mode = 0, format = 0, pcSpeed = 0, dataSpeed = 0, parity = 0;
    in >> mode >> format >> pcSpeed >> dataSpeed >> parity;
    return std::string("applied ") +
           (probe.Protocol.ApplySettings(mode, format, pcSpeed, dataSpeed, parity) ? "1" : "0");
  }
  if (command == "port") {
    port.SetPortNumber(std::stoi(argument));
    port.SetBaudRate(19200);
    return "ok";
  }
  if (command == "open") return std::string("open ") + (port.Open() ? "1" : "0");
  if (command == "close") return std::string("closed ") + (port.Close() ? "1" : "0");
  if (command == "write") {
    return "wrote " + std::to_string(port.Write(argument.data(), static_cast<uint32_t>(argument.size())));
  }
  if (command == "inqueue") return "inqueue " + std::to_string(port.InQueue());
  if (command == "read") {
    std::vector<uint8_t> buffer(std::stoul(argument));
    const uint32_t n = port.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
    return "read " + Hex(buffer.data(), n);
  }
  if (command == "purge") {
    port.PurgeRx();
    return "ok";
  }
  if (command == "wait") {
    // Timed as the port times it: the tick count would be a step off.
    TSystemClock clock;
    const uint64_t started = clock.NowMicros();
    port.WaitForInput(static_cast<uint32_t>(std::stoul(argument)));
    const uint64_t elapsed = (clock.NowMicros() - started) / 1000;
    return "waited " + std::to_string(elapsed) + " " + std::to_string(port.InQueue());
  }
  if (command == "events") return "events " + port.SendEventName() + " " + port.ReadEventName();
  if (command == "newport") {
    probe.Others.push_back(std::make_unique<TCommPort>(probe.Platform));
    return "events " + probe.Others.back()->SendEventName() + " " + probe.Others.back()->ReadEventName();
  }
  return "error unknown command " + command;
}
}  // namespace

int main() {
  try {
    auto probe = std::make_unique<TProbe>();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream words(line);
      std::string command, argument;
      words >> command;
      std::getline(words >> std::ws, argument);
      if (command == "quit") break;
      std::string answer;
      try {
        answer = Run(*probe, command, argument);
      } catch (const std::exception& e) {
        answer = std::string("error ") + e.what();
      }
      std::cout << answer << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
