#pragma once
// A write to a pipe or a socket whose reader has gone fails (EPIPE) and is
// told as any failed write is, instead of ending the program by a signal
// with a port's line settings never put back. Each program calls this
// once, at its start. Windows has no such signal: there it does nothing.
void IgnoreBrokenPipes();
