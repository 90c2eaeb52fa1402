#pragma once

#include <QIcon>

// The program's icon for its windows and taskbar entry, at every size a
// window manager or task switcher asks for (16 to 128 pixels). It is built
// from pixels compiled into the program, so that setting it at start reads
// no file and loads no image-format plugin.
QIcon ProgramIcon();
