#pragma once

// qcustomplot.h is written with Qt's keyword macros, which this project builds
// without; lend it the two it uses for the length of the include. Costly to
// parse: only the chart sources include it.
#ifndef signals
#define signals Q_SIGNALS
#define KESTRIVE_QCP_SIGNALS
#endif
#ifndef foreach
#define foreach(variable, container) for (variable : container)
#define KESTRIVE_QCP_FOREACH
#endif

#include <qcustomplot.h>

#ifdef KESTRIVE_QCP_SIGNALS
#undef signals
#undef KESTRIVE_QCP_SIGNALS
#endif
#ifdef KESTRIVE_QCP_FOREACH
#undef foreach
#undef KESTRIVE_QCP_FOREACH
#endif
