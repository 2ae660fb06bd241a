#pragma once

#include <QIcon>

// The program's icon, drawn from its SVG at the sizes windows, task bars and the About box
// use; no image-format plugin is needed to show it.
QIcon murkwellIcon();
