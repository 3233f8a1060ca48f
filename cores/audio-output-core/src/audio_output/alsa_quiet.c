/* ALSA's error.h declares snd_lib_error_set_local outside its extern "C"
 * block, so C++ cannot call it; this C shim does. */
#include <alsa/asoundlib.h>
#include <stdarg.h>

static void corvina_alsa_quiet_handler(const char *file, int line, const char *function, int err, const char *fmt,
                                       va_list arg) {
  (void)file, (void)line, (void)function, (void)err, (void)fmt, (void)arg;
}

void *corvina_alsa_silence_push(void) { return (void *)snd_lib_error_set_local(corvina_alsa_quiet_handler); }

void corvina_alsa_silence_pop(void *previous) { snd_lib_error_set_local((snd_local_error_handler_t)previous); }
