// Whether the disk of the data folder reads full: one flag for the process, which has one data
// folder. The database handle sets it while it keeps the room it has left for the calls' records
// (db/db.h) and clears it once the disk has room again; the other writers of the data folder that
// run on their own (a call's recording) read it and give way, so that room goes to the records.
//
// Safe on any thread; reading it is one relaxed atomic load, cheap enough for a writer's pass.
#pragma once

namespace vortell::data_disk {

bool full();
void set_full(bool full);

}  // namespace vortell::data_disk
