// Takes and frees picture-sized buffers the way a reader of raw video does,
// on a thread of its own: each round twelve 1080p BGR pictures (more than one
// of the allocator's thread heaps holds), each written whole, then all freed.
// Prints the page faults of the rounds after the first two, the warm-up
// ("faults N"), and the pages one picture takes ("picture_pages N").
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main() {
  constexpr std::size_t kPicture = 1920 * 1080 * 3, kPictures = 12;
  constexpr int kRounds = 6, kWarmUp = 2;
  long faults = 0;
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      rusage before{};
      getrusage(RUSAGE_THREAD, &before);
      std::vector<void*> pictures;
      for (std::size_t k = 0; k < kPictures; ++k) {
        void* p = std::malloc(kPicture);
        if (p == nullptr) std::exit(2);
        std::memset(p, static_cast<int>(k), kPicture);
        pictures.push_back(p);
      }
      for (void* p : pictures) std::free(p);
      rusage after{};
      getrusage(RUSAGE_THREAD, &after);
      if (round >= kWarmUp) faults += after.ru_minflt - before.ru_minflt;
    }
  });
  reader.join();
  std::printf("faults %ld\npicture_pages %ld\n", faults, static_cast<long>(kPicture) / sysconf(_SC_PAGESIZE));
  return 0;
}
