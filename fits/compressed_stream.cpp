#include "fits/compressed_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/work_pool.h"
#include "platform/descriptors.h"
#include "fits/decompressor.h"

// CFITSIO's own way to add an I/O driver, declared in its internal header only.
extern "C" int fits_register_driver(
    char* prefix, int (*init)(void), int (*shutdown)(void), int (*setoptions)(int),
    int (*getoptions)(int*), int (*getversion)(int*), int (*checkfile)(char*, char*, char*),
    int (*open)(char*, int, int*), int (*create)(char*, int*), int (*truncate)(int, LONGLONG),
    int (*close)(int), int (*fremove)(char*), int (*size)(int, LONGLONG*), int (*flush)(int),
    int (*seek)(int, LONGLONG), int (*read)(int, void*, long), int (*write)(int, void*, long));

namespace chromaloom {

namespace {

// What the driver tells CFITSIO the file's size is: no real file reaches it, so CFITSIO's own
// end-of-file checks never cut a read short; the stream's true end decides.
constexpr long long kUnknownSize = (1LL << 60) / 2880 * 2880;
constexpr long long kBlock = 2880;
constexpr std::size_t kChunkBytes = 96 * 1024;
// How far a stream is read on, after an open that failed or past the data unit once the rows are
// read, to see whether it is damaged: a check sum comes only at the end of a gzip member or bzip2
// block (this covers two bzip2 blocks and more, and the end of any member that holds one image).
constexpr long long kDamageLookahead = 64LL << 20;
// A stream inflates at most this many chunks ahead of its reader: four keep the pool's threads
// (one a core, however many the machine has) busy while the reader takes a chunk, and the three
// streams within 1.5 MiB more than plain planes take. (Chunks of 96 KiB: half as many jobs as
// 48 KiB ones, 3 % less time for gzip planes; 128 KiB ones gained nothing more.)
constexpr int kChunks = 4;

class Stream;

// Every open stream, and the inflating of them as jobs of the run's pool (see use_pool): each job
// takes the stream whose reader has the least inflated ahead and inflates one chunk of it. As
// many jobs are queued as there are streams to inflate, at most one a thread of the pool. (A
// thread for each stream would leave it to the system's scheduler to keep three streams even on
// two cores, and a reader that takes the three in step then waits on whichever fell behind.)
// A reader that finds no chunk ready and none being made inflates one itself: it never waits for
// a job still queued, so a pool of fewer threads, or none, serves as well.
class StreamSet {
 public:
  static StreamSet& get();
  StreamSet() = default;
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;

  void add(Stream* stream);
  void remove(Stream* stream);
  void use_pool(WorkPool* pool);
  // Queues inflating jobs for the streams that may be inflated. Under the mutex.
  void schedule();

  std::mutex mutex;  // guards every stream's shared state too

 private:
  static void inflate_job(void* set);
  Stream* next_stream();  // under the mutex

  std::vector<Stream*> streams_;
  WorkPool* pool_ = nullptr;
  JobGroup jobs_;
  unsigned queued_ = 0;  // jobs queued, not yet started
};

// Defined before the streams CFITSIO has open, so that it outlives them: a stream may still be
// closed while the program exits.
StreamSet stream_set;
StreamSet& StreamSet::get() { return stream_set; }

// One stream as CFITSIO reads it: jobs inflate it a chunk at a time ahead of the reader, at
// most kChunks, and never past what may be inflated (what the reader asked for, or once the data
// unit is known, its end).
class Stream {
 public:
  // Goes on from where the header check's decoder stopped, or starts on the file handed over.
  Stream(InflatedStart start, std::string path)
      : fd_(start.fd),
        path_(std::move(path)),
        decoder_(start.decoder != nullptr ? std::move(start.decoder)
                                          : std::make_unique<Decompressor>(fd_, start.compression)),
        saved_(std::move(start.blocks)),
        made_(start.position),
        position_(start.position) {
    for (auto& chunk : chunks_) chunk.bytes.resize(kChunkBytes);
    StreamSet::get().add(this);
  }
  ~Stream() {
    stop();
    StreamSet::get().remove(this);
    close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int seek(long long offset) {
    target_ = offset;
    return 0;
  }

  int read(unsigned char* into, long long bytes) {
    allow(target_ + bytes);
    while (bytes > 0) {
      if (target_ < position_) {
        // Back before what was read (a header read again): from the blocks the header check
        // read, or else inflated again from the start.
        const std::size_t saved = copy_saved(into, bytes);
        if (saved > 0) {
          target_ += static_cast<long long>(saved);
          into += saved;
          bytes -= static_cast<long long>(saved);
          continue;
        }
        restart();
        allow(target_ + bytes);
      }
      Chunk* chunk = front();
      if (chunk == nullptr) return ending_status();
      const std::size_t left = chunk->size - used_;
      const long long skip = std::min<long long>(target_ - position_, static_cast<long long>(left));
      if (skip > 0) {
        consume(static_cast<std::size_t>(skip));
        continue;
      }
      const std::size_t part = std::min<std::size_t>(left, static_cast<std::size_t>(bytes));
      std::memcpy(into, chunk->bytes.data() + used_, part);
      consume(part);
      target_ += static_cast<long long>(part);
      into += part;
      bytes -= static_cast<long long>(part);
    }
    return 0;
  }

  void limit(long long end) {
    StreamSet& set = StreamSet::get();
    {
      std::lock_guard<std::mutex> lock(set.mutex);
      limit_ = end;
      allowed_ = end;
      set.schedule();
    }
  }

  bool damaged() const { return damaged_; }

  // Copies what a saved block holds from target_ on, at most `bytes`; how much.
  std::size_t copy_saved(unsigned char* into, long long bytes) const {
    auto block = saved_.upper_bound(target_);
    if (block == saved_.begin()) return 0;
    --block;
    const long long end = block->first + static_cast<long long>(block->second.size());
    if (target_ >= end) return 0;
    const auto part = static_cast<std::size_t>(std::min(end - target_, bytes));
    std::memcpy(into, block->second.data() + (target_ - block->first), part);
    return part;
  }
  const std::string& path() const { return path_; }

  // Whether the stream, read on from where it is, turns out damaged within kDamageLookahead bytes:
  // a check sum is only compared at the end of a gzip member or bzip2 block, and what came before
  // it may have passed for data. For an open that failed, where CFITSIO may have stumbled on such
  // data. (Bounded, so that a stream of something else than FITS costs little to refuse.)
  bool found_damaged() {
    if (damaged_) return true;
    stop();
    std::vector<unsigned char> scratch(kChunkBytes);
    for (long long looked = 0; looked < kDamageLookahead;) {
      std::size_t made = 0;
      switch (decoder_->produce(scratch.data(), scratch.size(), made)) {
        case Decompressor::Result::kMore:
          looked += static_cast<long long>(made);
          continue;
        case Decompressor::Result::kEnd:
          return false;
        case Decompressor::Result::kDamaged:
          return damaged_ = true;
      }
    }
    return false;
  }

  // Under the set's mutex: whether a chunk may be inflated now, and how full the ring is.
  bool wants_inflating() const {
    return !busy_ && !stopped_ && !ended_ && count_ < kChunks && made_ < allowed_;
  }
  int ready_chunks() const { return count_; }

  // Inflates the next chunk, for a job or the reader. Called with the set's mutex held by `lock`,
  // which is released while the decoder works.
  void inflate_one(std::unique_lock<std::mutex>& lock) {
    busy_ = true;
    Chunk& chunk = chunks_[(head_ + count_) % kChunks];
    const std::size_t room =
        static_cast<std::size_t>(std::min<long long>(kChunkBytes, allowed_ - made_));
    lock.unlock();
    std::size_t made = 0;
    const Decompressor::Result result = decoder_->produce(chunk.bytes.data(), room, made);
    lock.lock();
    chunk.size = made;
    chunk.last = result == Decompressor::Result::kEnd;
    chunk.damaged = result == Decompressor::Result::kDamaged;
    made_ += static_cast<long long>(made);
    ended_ = chunk.last || chunk.damaged;
    ++count_;
    busy_ = false;
    data_ready_.notify_all();  // the reader, or a stop() waiting for the chunk to be done
  }

 private:
  struct Chunk {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
    bool last = false, damaged = false;
  };

  // The reader may need bytes up to `end`: before the data unit is known, the jobs inflate only
  // that far (in whole blocks).
  void allow(long long end) {
    StreamSet& set = StreamSet::get();
    {
      std::lock_guard<std::mutex> lock(set.mutex);
      if (limit_ >= 0) return;
      const long long blocks = (end + kBlock - 1) / kBlock * kBlock;
      if (blocks <= allowed_) return;
      allowed_ = blocks;
      set.schedule();
    }
  }

  // The chunk the reader is in, waiting for it if need be; null at the end of the stream (or
  // where it is damaged).
  Chunk* front() {
    StreamSet& set = StreamSet::get();
    std::unique_lock<std::mutex> lock(set.mutex);
    for (;;) {
      if (count_ > 0) {
        Chunk& chunk = chunks_[head_];
        if (used_ < chunk.size) return &chunk;
        if (chunk.last || chunk.damaged) {
          if (chunk.damaged) damaged_ = true;
          return nullptr;
        }
        // Used up: its room can be filled again.
        head_ = (head_ + 1) % kChunks;
        --count_;
        used_ = 0;
        set.schedule();
        continue;
      }
      if (wants_inflating()) {
        // Nothing ready and nothing being made: the reader inflates the chunk itself.
        inflate_one(lock);
        set.schedule();
        continue;
      }
      if (!busy_) return nullptr;  // the end, or nothing more may be inflated
      data_ready_.wait(lock);
    }
  }

  void consume(std::size_t bytes) {
    used_ += bytes;
    position_ += static_cast<long long>(bytes);
  }

  int ending_status() const { return damaged_ ? READ_ERROR : END_OF_FILE; }

  // Inflates again from the file's start.
  void restart() {
    stop();
    decoder_->restart();
    position_ = 0;
    used_ = 0;
    resume();
  }

  // Takes the stream away from the inflating jobs, once its chunk in progress is done.
  void stop() {
    StreamSet& set = StreamSet::get();
    std::unique_lock<std::mutex> lock(set.mutex);
    stopped_ = true;
    data_ready_.wait(lock, [&] { return !busy_; });
  }

  // Back to the inflating jobs, from the decoder's start, with an empty ring.
  void resume() {
    StreamSet& set = StreamSet::get();
    {
      std::lock_guard<std::mutex> lock(set.mutex);
      head_ = count_ = 0;
      made_ = 0;
      ended_ = false;
      allowed_ = limit_ >= 0 ? limit_ : 0;
      stopped_ = false;
      set.schedule();
    }
  }

  int fd_;
  std::string path_;
  std::unique_ptr<Decompressor> decoder_;
  // Header blocks the header check read, by offset (see InflatedStart).
  std::map<long long, std::vector<unsigned char>> saved_;
  std::array<Chunk, kChunks> chunks_;
  // Shared with the inflating jobs, under the set's mutex.
  std::condition_variable data_ready_;  // a chunk is done
  int head_ = 0, count_ = 0;
  long long made_ = 0;      // bytes inflated so far
  long long allowed_ = 0;   // how far the jobs may inflate
  long long limit_ = -1;    // the end of the data unit, once known
  bool busy_ = false, stopped_ = false, ended_ = false;
  // The reader's own.
  std::size_t used_ = 0;    // bytes of the front chunk already read
  long long position_ = 0;  // the stream offset of the next byte the front chunk gives
  long long target_ = 0;    // where CFITSIO's next read starts
  bool damaged_ = false;
};

void StreamSet::add(Stream* stream) {
  std::lock_guard<std::mutex> lock(mutex);
  streams_.push_back(stream);
}

void StreamSet::remove(Stream* stream) {
  std::lock_guard<std::mutex> lock(mutex);
  streams_.erase(std::find(streams_.begin(), streams_.end(), stream));
}

void StreamSet::use_pool(WorkPool* pool) {
  std::lock_guard<std::mutex> lock(mutex);
  pool_ = pool;
  queued_ = 0;  // a pool that ends has done every job queued on it
}

void StreamSet::schedule() {
  if (pool_ == nullptr) return;  // the readers inflate their streams themselves
  const auto waiting = static_cast<unsigned>(
      std::count_if(streams_.begin(), streams_.end(),
                    [](const Stream* stream) { return stream->wants_inflating(); }));
  while (queued_ < std::min(waiting, pool_->threads()) &&
         pool_->offer(jobs_, {&StreamSet::inflate_job, this})) {
    ++queued_;
  }
}

Stream* StreamSet::next_stream() {
  Stream* next = nullptr;
  for (Stream* stream : streams_) {
    if (stream->wants_inflating() &&
        (next == nullptr || stream->ready_chunks() < next->ready_chunks())) {
      next = stream;
    }
  }
  return next;
}

void StreamSet::inflate_job(void* context) {
  StreamSet& set = *static_cast<StreamSet*>(context);
  std::unique_lock<std::mutex> lock(set.mutex);
  if (set.queued_ > 0) --set.queued_;
  Stream* stream = set.next_stream();
  if (stream == nullptr) return;  // the readers took the work, or it is no longer wanted
  stream->inflate_one(lock);
  set.schedule();
}

std::array<std::unique_ptr<Stream>, 64> streams;
// What the header check handed over for the next stream, and the name it is for.
std::string kept_path;
InflatedStart kept_start;

void forget_kept_start() {
  if (kept_start.fd >= 0) close(kept_start.fd);
  kept_start = InflatedStart{};
  kept_path.clear();
}
// The stream CFITSIO closed last: an open that fails closes its file before its caller can ask why.
std::unique_ptr<Stream> last_closed;

Stream* stream_at(int handle) {
  return handle >= 0 && handle < static_cast<int>(streams.size()) ? streams[handle].get()
                                                                   : nullptr;
}

int driver_open(char* filename, int mode, int* handle) {
  if (mode != READONLY) return READONLY_FILE;
  // Only the file handed over for this name is read: the one its input's route was decided on.
  if (kept_start.fd < 0 || kept_path != filename) return FILE_NOT_OPENED;
  const auto slot = std::find(streams.begin(), streams.end(), nullptr);
  if (slot == streams.end()) return TOO_MANY_FILES;
  slot->reset(new Stream(std::move(kept_start), filename));
  kept_start = InflatedStart{};
  kept_path.clear();
  *handle = static_cast<int>(slot - streams.begin());
  return 0;
}

int driver_close(int handle) {
  if (stream_at(handle) != nullptr) last_closed = std::move(streams[handle]);
  return 0;
}

int driver_size(int, LONGLONG* size) {
  *size = kUnknownSize;
  return 0;
}

int driver_seek(int handle, LONGLONG offset) {
  Stream* stream = stream_at(handle);
  return stream != nullptr ? stream->seek(offset) : READ_ERROR;
}

int driver_read(int handle, void* buffer, long bytes) {
  Stream* stream = stream_at(handle);
  return stream != nullptr ? stream->read(static_cast<unsigned char*>(buffer), bytes)
                           : READ_ERROR;
}

void push_damage_report(const std::string& path, int& status) {
  const std::string line = "damaged or cut compressed stream: " + path;
  ffpmsg(line.c_str());
  status = DATA_DECOMPRESSION_ERR;
}

}  // namespace

void inflate_streams_on(WorkPool* pool) { StreamSet::get().use_pool(pool); }

void hand_to_stream(const std::string& path, InflatedStart start) {
  forget_kept_start();
  kept_path = path;
  kept_start = std::move(start);
}

int register_stream_driver() {
  static int status = -1;
  if (status >= 0) return status;
  status = fits_init_cfitsio();
  if (status != 0) return status;
  char prefix[sizeof kStreamDriverPrefix];
  std::memcpy(prefix, kStreamDriverPrefix, sizeof prefix);
  status = fits_register_driver(prefix, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                driver_open, nullptr, nullptr, driver_close, nullptr, driver_size,
                                nullptr, driver_seek, driver_read, nullptr);
  return status;
}

void hand_file_to_stream(const InputSource& source, int& status) {
  if (status != 0 || source.route != InputSource::Route::kStream) return;
  if (kept_start.fd >= 0 && kept_path == source.disk_file) return;  // the header check's decoder
  InflatedStart start;
  start.fd = duplicate_descriptor(source.fd());
  start.compression = source.compression;
  if (start.fd < 0) {
    const std::string line =
        std::string("cannot read ") + source.disk_file + ": " + std::strerror(errno);
    ffpmsg(line.c_str());
    status = FILE_NOT_OPENED;
    return;
  }
  hand_to_stream(source.disk_file, std::move(start));
}

int stream_of(fitsfile* file) {
  if (file == nullptr) return -1;
  const int handle = file->Fptr->filehandle;
  Stream* stream = stream_at(handle);
  // The handle numbers of CFITSIO's other drivers overlap ours: the file's name tells them apart.
  return stream != nullptr && std::strncmp(file->Fptr->filename, kStreamDriverPrefix,
                                           sizeof kStreamDriverPrefix - 1) == 0
             ? handle
             : -1;
}

void limit_stream(int stream, long long end) {
  if (Stream* s = stream_at(stream)) s->limit(end);
}

void report_damaged_stream(int stream, int& status) {
  if (stream < 0) {
    // Whatever CFITSIO made of it, an open that failed on a damaged stream failed on the damage.
    if (status != 0 && last_closed != nullptr && last_closed->found_damaged()) {
      push_damage_report(last_closed->path(), status);
    }
    last_closed.reset();
    return;
  }
  if (Stream* s = stream_at(stream); status == READ_ERROR && s != nullptr && s->damaged()) {
    push_damage_report(s->path(), status);
  }
}

void clear_failed_open() { last_closed.reset(); }

void check_stream_end(int stream, int& status) {
  Stream* s = stream_at(stream);
  if (status == 0 && s != nullptr && s->found_damaged()) push_damage_report(s->path(), status);
}

}  // namespace chromaloom
