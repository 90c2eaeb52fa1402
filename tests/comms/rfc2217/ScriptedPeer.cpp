/*
 * Plays a telnet server with the com-port option entirely in memory. Take runs the client's bytes
 * through a state machine that carries over between calls, so a sequence split across two reads is
 * still parsed, and returns the bytes to send back. What it records sits under FMutex, so a test
 * thread can read it or wait for it while another runs Take; the parser's own state has no lock.
 */
#include "ScriptedPeer.h"

namespace {
constexpr uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr uint8_t ComPortOption = 44;

std::string Verb(uint8_t verb, uint8_t option) {
  return {static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string Doubled(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == Iac) out.push_back(c);
  }
  return out;
}
}  // namespace

std::string TelnetData(const std::string& data) { return Doubled(data); }

std::string ComPortMessage(uint8_t serverCode, const std::string& value) {
  // The value alone is doubled, because the framing IACs must stay single: code 106 with the value
  // FF goes out as FF FA 2C 6A FF FF FF F0.
  return std::string{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(ComPortOption),
                     static_cast<char>(serverCode)} +
         Doubled(value) + std::string{static_cast<char>(Iac), static_cast<char>(Se)};
}

std::vector<std::string> ValuesOf(const std::vector<TScriptedPeer::TCommand>& commands, uint8_t code) {
  std::vector<std::string> values;
  for (const auto& [c, value] : commands) {
    if (c == code) values.push_back(value);
  }
  return values;
}

// Commands, data and counters carry over to the next connection. Call it on the thread that runs
// Take, since FState has no lock.
void TScriptedPeer::Restart() { FState = TState::Data; }

std::string TScriptedPeer::FailureOpening() const {
  return Verb(Do, 0) + Verb(Will, 0) + Verb(Will, 3) + Verb(Do, 3) + Verb(Do, ComPortOption) + FScript.FailureText;
}

int TScriptedPeer::Violations() {
  std::lock_guard lock(FMutex);
  return FViolations;
}

size_t TScriptedPeer::Heard() {
  std::lock_guard lock(FMutex);
  return FHeard;
}

std::vector<TScriptedPeer::TCommand> TScriptedPeer::Commands() {
  std::lock_guard lock(FMutex);
  return FCommands;
}

std::string TScriptedPeer::Data() {
  std::lock_guard lock(FMutex);
  return FData;
}

bool TScriptedPeer::WaitFor(const std::function<bool(const std::vector<TCommand>&, const std::string&)>& done) {
  std::unique_lock lock(FMutex);
  // done runs with FMutex held, so it must use its arguments and not call Commands() or Data(),
  // which would lock the same mutex again.
  return FChanged.wait_for(lock, std::chrono::seconds(5), [&] { return done(FCommands, FData); });
}

bool TScriptedPeer::WaitForClient() {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, std::chrono::seconds(5), [&] { return FHeard > 0; });
}

std::string TScriptedPeer::Take(const uint8_t* bytes, size_t n) {
  std::string answers;
  {
    // Released before the loop, which takes this non-recursive mutex again whenever it records
    // something.
    std::lock_guard lock(FMutex);
    FHeard += n;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (FState) {
      case TState::Data:
        if (b == Iac) {
          FState = TState::Iac;
        } else {
          std::lock_guard lock(FMutex);
          FData.push_back(static_cast<char>(b));
        }
        break;
      case TState::Iac:
        FState = TState::Data;
        if (b == Iac) {
          std::lock_guard lock(FMutex);
          FData.push_back(static_cast<char>(b));
        } else if (b >= Will && b <= Dont) {
          FVerb = b;
          FState = TState::Verb;
        } else if (b == Sb) {
          FState = TState::SbOption;
        } else if (b != 241 && b != Se) {
          // Not a command (NOP and a stray SE pass): bytes out of place.
          std::lock_guard lock(FMutex);
          ++FViolations;
        }
        break;
      case TState::Verb:
        FState = TState::Data;
        // The option byte is consumed even when the script stays silent, so the parser keeps in
        // step with the stream.
        if (!FScript.Negotiate) break;
        if (FVerb == Will && b == ComPortOption) {
          answers += Verb(FScript.RefuseComPort ? Dont : Do, b);
        } else if (FVerb == Will) {
          answers += Verb((b == 0 && !FScript.RefuseBinary) || b == 3 ? Do : Dont, b);
        } else if (FVerb == Do) {
          answers += Verb((b == 0 && !FScript.RefuseBinary) || b == 3 ? Will : Wont, b);
        }
        break;
      case TState::SbOption:
        // Starts the buffer over with the option at index 0; the command code follows at 1 and the
        // value from 2.
        FSb.assign(1, static_cast<char>(b));
        FState = TState::SbData;
        break;
      case TState::SbData:
        if (b == Iac) {
          FState = TState::SbIac;
        } else {
          FSb.push_back(static_cast<char>(b));
        }
        break;
      case TState::SbIac:
        if (b == Iac) {
          FSb.push_back(static_cast<char>(b));
          FState = TState::SbData;
          break;
        }
        FState = TState::Data;
        if (b != Se) {
          std::lock_guard lock(FMutex);
          ++FViolations;
          break;
        }
        if (FSb.size() >= 2 && static_cast<uint8_t>(FSb[0]) == ComPortOption) {
          const uint8_t code = static_cast<uint8_t>(FSb[1]);
          std::string value = FSb.substr(2);
          {
            std::lock_guard lock(FMutex);
            // Recorded before the script replaces value, so Commands() shows what the client sent.
            FCommands.emplace_back(code, value);
          }
          if (code == 12) answers += Doubled(FScript.BeforePurgeAnswer);
          // With several entries for one code the last wins, and a nonzero AnswerBaud overrides
          // them for code 1.
          for (const auto& [kept, keptValue] : FScript.Keep) {
            if (kept == code) value = keptValue;
          }
          if (FScript.AnswerSettings && (code != 12 || FScript.AnswerPurges)) {
            if (code == 1 && FScript.AnswerBaud != 0) {
              const uint32_t baud = FScript.AnswerBaud;
              // Most significant byte first: 19200 is 0x4B00 and becomes 00 00 4B 00.
              value = {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16), static_cast<char>(baud >> 8),
                       static_cast<char>(baud)};
            }
            answers += std::string{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(ComPortOption),
                                   static_cast<char>(code + 100)} +
                       Doubled(value) + std::string{static_cast<char>(Iac), static_cast<char>(Se)};
          }
        }
        break;
    }
  }
  if (!FScript.OnData.empty()) {
    std::lock_guard lock(FMutex);
    // Searches the collected data and not just this call's bytes, so a KVOT split between two
    // calls is found; at + 4 keeps the same one from being answered again.
    if (const size_t at = FData.find("KVOT", FQueriesFrom); at != std::string::npos) {
      FQueriesFrom = at + 4;
      answers += Doubled(FScript.OnData);
    }
  }
  FChanged.notify_all();
  return answers;
}
