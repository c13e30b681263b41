// The keep-alive: every 10 s, relink each entry silent for 80 s whose address
// and port a connect remembered.
#pragma once

namespace nuv {

// One pass over the table; returns how many entries it asked to relink.
int keepalive_pass();
// Starts the thread once per process.
void start_keepalive_thread();

}  // namespace nuv
