/* A playback PCM for tests: consumes frames at the configured rate from a
 * monotonic timer, as a sound card would, and discards them. Loaded by ALSA as
 * an I/O plugin ("type corvina_paced"); put ALSA's "file" plugin over it to
 * capture what was played.
 *
 * Options: "min_periods N" (default 2) and "max_buffer_bytes N" (default no
 * bound) shape what the device holds; "exclusive 1" refuses a second open in
 * this process with EBUSY, as a sound card in use does; "clock_log PATH"
 * appends a line "FRAME NANOSECONDS" whenever the device's clock is set: at
 * the start and whenever an empty buffer held it back. From such a line on,
 * frame FRAME + n is played at NANOSECONDS + n / rate on CLOCK_MONOTONIC, so a
 * test can tell when each captured frame was heard.
 *
 * Faults for the recovery tests: "underrun_every N" reports an underrun
 * (-EPIPE) each time N more frames were consumed, and plays on after the
 * recovery; "slow_after_underrun MS" makes each of those underruns last: for
 * MS milliseconds after it every start runs dry again at once, as a sound
 * server that is slow to play again after an xrun does; "gone_after N"
 * reports an underrun once N frames were consumed in all and after every
 * recovery from then on, as a sound server that went away does; "prepare_log PATH" appends a line "NANOSECONDS" for every prepare,
 * that is for every recovery. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int timer;
  uint64_t start_ns;     /* time at which frame 0 of the stream was consumed */
  snd_pcm_uframes_t hw;  /* frames consumed so far */
  int running;
  int exclusive;
  int clock_log; /* -1 without the option */
  int prepare_log; /* -1 without the option */
  uint64_t consumed_before; /* frames consumed before the last prepare */
  uint64_t underrun_every;  /* 0: never */
  uint64_t next_underrun;   /* consumed frames at which the next one comes */
  uint64_t slow_ns;         /* how long an underrun_every underrun lasts */
  uint64_t dry_until_ns;    /* until then every start runs dry */
  uint64_t gone_after;      /* 0: never */
} paced_t;

/* Whether an exclusive device is open in this process. */
static int exclusive_open;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Only the test device writes here, never a program under test. */
static void log_clock(paced_t *p, uint64_t frame, uint64_t at_ns) {
  if (p->clock_log < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 "\n", frame, at_ns);
  if (n > 0 && write(p->clock_log, line, (size_t)n) < 0) return;
}

static void log_prepare(paced_t *p) {
  if (p->prepare_log < 0) return;
  char line[32];
  int n = snprintf(line, sizeof line, "%" PRIu64 "\n", now_ns());
  if (n > 0 && write(p->prepare_log, line, (size_t)n) < 0) return;
}

/* Frames consumed by now, never more than the application has written: an
 * empty buffer stalls the clock instead of underrunning. */
static void advance(paced_t *p) {
  if (!p->running || p->io.rate == 0) return;
  uint64_t now = now_ns();
  uint64_t elapsed = now - p->start_ns;
  snd_pcm_uframes_t due = (snd_pcm_uframes_t)(elapsed * p->io.rate / 1000000000ull);
  snd_pcm_uframes_t written = p->io.appl_ptr;
  if (due > written) {
    due = written;
    p->start_ns = now - (uint64_t)written * 1000000000ull / p->io.rate;
    log_clock(p, written, now);
  }
  if (due > p->hw) p->hw = due;
}

static int paced_start(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  p->start_ns = now_ns() - (uint64_t)p->hw * 1000000000ull / (io->rate ? io->rate : 1);
  p->running = 1;
  log_clock(p, p->hw, now_ns());
  uint64_t period_ns = (uint64_t)io->period_size * 1000000000ull / (io->rate ? io->rate : 1);
  if (period_ns == 0) period_ns = 1000000;
  struct itimerspec spec;
  spec.it_interval.tv_sec = (time_t)(period_ns / 1000000000ull);
  spec.it_interval.tv_nsec = (long)(period_ns % 1000000000ull);
  spec.it_value = spec.it_interval;
  timerfd_settime(p->timer, 0, &spec, NULL);
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  advance(p);
  p->running = 0;
  struct itimerspec off;
  memset(&off, 0, sizeof off);
  timerfd_settime(p->timer, 0, &off, NULL);
  return 0;
}

/* Positions wrap at ALSA's boundary, not at the buffer size: a thread that
 * comes back after the whole buffer was consumed must still see progress. */
static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (p->dry_until_ns && now_ns() < p->dry_until_ns) return -EPIPE;
  advance(p);
  const uint64_t consumed = p->consumed_before + p->hw;
  if (p->gone_after && consumed >= p->gone_after) return -EPIPE;
  if (p->underrun_every && consumed >= p->next_underrun) {
    p->next_underrun = consumed + p->underrun_every;
    if (p->slow_ns) p->dry_until_ns = now_ns() + p->slow_ns;
    return -EPIPE;
  }
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(io->pcm, sw) == 0) snd_pcm_sw_params_get_boundary(sw, &boundary);
  return (snd_pcm_sframes_t)(boundary ? p->hw % boundary : p->hw);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  (void)io, (void)areas, (void)offset;
  return (snd_pcm_sframes_t)size;
}

static int paced_prepare(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  p->consumed_before += p->hw;
  p->hw = 0;
  p->running = 0;
  log_prepare(p);
  return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  paced_t *p = io->private_data;
  (void)nfds;
  if (pfd[0].revents & POLLIN) {
    uint64_t ticks;
    ssize_t got = read(p->timer, &ticks, sizeof ticks);
    (void)got;
  }
  advance(p);
  snd_pcm_uframes_t queued = io->appl_ptr - p->hw;
  snd_pcm_uframes_t avail = io->buffer_size > queued ? io->buffer_size - queued : 0;
  *revents = (!p->running || avail >= io->period_size) ? POLLOUT : 0;
  return 0;
}

static int paced_close(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (p->exclusive) exclusive_open = 0;
  if (p->clock_log >= 0) close(p->clock_log);
  if (p->prepare_log >= 0) close(p->prepare_log);
  close(p->timer);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(corvina_paced) {
  (void)root;
  long min_periods = 2, max_buffer_bytes = 0, exclusive = 0, underrun_every = 0, slow_after_underrun = 0,
       gone_after = 0;
  const char *clock_log = NULL, *prepare_log = NULL;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "clock_log") || !strcmp(id, "prepare_log")) {
      if (snd_config_get_string(n, !strcmp(id, "clock_log") ? &clock_log : &prepare_log) < 0) return -EINVAL;
      continue;
    }
    long *value = !strcmp(id, "min_periods")        ? &min_periods
                  : !strcmp(id, "max_buffer_bytes") ? &max_buffer_bytes
                  : !strcmp(id, "exclusive")        ? &exclusive
                  : !strcmp(id, "underrun_every")   ? &underrun_every
                  : !strcmp(id, "slow_after_underrun") ? &slow_after_underrun
                  : !strcmp(id, "gone_after")       ? &gone_after
                                                    : NULL;
    if (!value || snd_config_get_integer(n, value) < 0) return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  if (exclusive && exclusive_open) return -EBUSY;
  paced_t *p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer < 0) {
    free(p);
    return -errno;
  }
  p->clock_log = -1;
  p->prepare_log = -1;
  p->underrun_every = underrun_every > 0 ? (uint64_t)underrun_every : 0;
  p->next_underrun = p->underrun_every;
  p->slow_ns = slow_after_underrun > 0 ? (uint64_t)slow_after_underrun * 1000000ull : 0;
  p->gone_after = gone_after > 0 ? (uint64_t)gone_after : 0;
  if (clock_log || prepare_log) {
    if (clock_log) p->clock_log = open(clock_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (prepare_log && (!clock_log || p->clock_log >= 0)) {
      p->prepare_log = open(prepare_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if ((clock_log && p->clock_log < 0) || (prepare_log && p->prepare_log < 0)) {
      int code = -errno;
      if (p->clock_log >= 0) close(p->clock_log);
      close(p->timer);
      free(p);
      return code;
    }
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Corvina paced test PCM";
  p->io.callback = &paced_callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    if (p->clock_log >= 0) close(p->clock_log);
    if (p->prepare_log >= 0) close(p->prepare_log);
    close(p->timer);
    free(p);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE,
                                         SND_PCM_FORMAT_U8};
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, (unsigned)min_periods, 64)) < 0 ||
      (max_buffer_bytes > 0 &&
       (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, (unsigned)max_buffer_bytes)) < 0)) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  p->exclusive = (int)exclusive;
  if (exclusive) exclusive_open = 1;
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(corvina_paced);
