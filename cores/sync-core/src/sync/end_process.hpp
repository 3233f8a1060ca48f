#pragma once
// The one way out of the process, for every mode and for the window: the
// logger and standard output and error are flushed, then the process ends
// with `status` and no static destructor, so that workers that may still run
// (the actor's reaper, a detached opener) never meet a destroyed global.
//
// Any thread but the audio path's; never returns.
namespace corvina::sync {

[[noreturn]] void end_process(int status);

}  // namespace corvina::sync
