// The mkbundle commands; each returns the process exit status.
#pragma once

#include "command_line.h"

namespace mkbundle {

int keygen(const args& a);
int create(const args& a);
int list(const args& a);
int verify(const args& a);
int extract(const args& a);

}  // namespace mkbundle
