/* The whole facade of the kestrum engine. */
#ifndef KESTRUM_KESTRUM_H
#define KESTRUM_KESTRUM_H

#include "kestrum/mib.h"
#include "kestrum/mib_info.h"
#include "kestrum/pdu.h"
#include "kestrum/print.h"
#include "kestrum/session.h"
#include "kestrum/settings.h"
#include "kestrum/types.h"
#include "kestrum/usm.h"

#endif
