// Stream mode: raw BGR frames from standard input, upscaled `rounds` times
// each, written to standard output in input order.
//
// load_stream: reads frames straight into the pool's slots (waiting while a
//              slot's previous frame is still in flight) and queues a Task
//              per frame into toproc.
// save_stream: puts the processed frames back into frame order, writes each
//              to standard output, prints "frame=%d" per frame and releases
//              the frame's slot.
// Both set their record's result: 0, or -1 after a failure (reported).
#pragma once

#include "task.h"

class Orvex;

void* load_stream(void* args);
void* save_stream(void* args);

// The rounds of one stream Task, run by a processing thread: each round's
// output is the next round's input. On failure outimage is left empty and the
// writer stops writing.
void process_rounds(const Orvex* engine, Task& task);
