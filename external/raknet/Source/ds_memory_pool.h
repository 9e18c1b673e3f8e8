// DataStructures::MemoryPool: fixed-size blocks carved from pages, so that
// records are recycled without a heap allocation each. Pages with free
// blocks form the available ring, pages without the full ring (both
// circular, doubly linked). Up to three wholly free pages are kept in
// reserve. The pool never constructs or destroys elements. Not thread-safe.
#ifndef QUENDALITH_RAKNET_DS_MEMORY_POOL_H_
#define QUENDALITH_RAKNET_DS_MEMORY_POOL_H_

#include <cstdint>

#include "external/raknet/Source/rak_memory_override.h"

namespace DataStructures {

// Hands out blocks from the page at the head of the available ring and takes them back through a
// page pointer stored beside each block. A page moves to the full ring when its last free block is
// taken and returns on the first release, so Allocate never has to search. Both rings are walked
// by their page counts, which must therefore change together with the links. Callers construct and
// destroy the objects in the blocks themselves.
template <typename MemoryBlockType>
class MemoryPool {
 public:
  struct Page;
  struct MemoryWithPage {
    // Must stay the first member: Release casts the user's pointer straight back to the enclosing
    // MemoryWithPage.
    MemoryBlockType userMemory;
    Page* parentPage;
  };
  struct Page {
    // A stack of pointers to this page's free blocks, so the block released last is handed out
    // first.
    MemoryWithPage** availableStack;
    int availableStackSize;
    MemoryWithPage* block;
    Page* next;
    Page* prev;
  };

  MemoryPool() = default;
  ~MemoryPool() { Clear("", 0); }
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Set this before the first Allocate: Release recognises a wholly free page by comparing its
  // free count with the current BlocksPerPage().
  void SetPageSize(int bytes) { pageSize_ = bytes; }
  // Rounds down: 16384 bytes with a 24-byte MemoryWithPage give 682 blocks. The Page record and
  // the free stack are separate allocations and not counted.
  int BlocksPerPage() const { return pageSize_ / static_cast<int>(sizeof(MemoryWithPage)); }
  int AvailablePagesSize() const { return availablePagesSize_; }
  int UnavailablePagesSize() const { return unavailablePagesSize_; }

  // Null when an allocation hook fails.
  MemoryBlockType* Allocate(const char* file, unsigned int line) {
    if (availablePagesSize_ > 0) {
      Page* page = availablePages_;
      MemoryBlockType* block = &page->availableStack[--page->availableStackSize]->userMemory;
      if (page->availableStackSize == 0) {
        --availablePagesSize_;
        // The head moves on before the page is unlinked. A page alone in its ring is its own next,
        // so the head must then be set to null, or it would still point at a page that has joined
        // the full ring.
        availablePages_ = page->next;
        Unlink(page);
        if (availablePagesSize_ == 0) availablePages_ = nullptr;
        LinkAtEnd(page, unavailablePages_);
        ++unavailablePagesSize_;
      }
      return block;
    }
    Page* page = static_cast<Page*>(RakNet::rakMalloc_Ex(sizeof(Page), file, line));
    if (page == nullptr) return nullptr;
    if (!InitPage(page, file, line)) {
      RakNet::rakFree_Ex(page, file, line);
      return nullptr;
    }
    availablePagesSize_ = 1;
    page->next = page->prev = page;
    availablePages_ = page;
    MemoryBlockType* block = &page->availableStack[--page->availableStackSize]->userMemory;
    if (page->availableStackSize == 0) {  // a page of one block
      availablePagesSize_ = 0;
      availablePages_ = nullptr;
      LinkAtEnd(page, unavailablePages_);
      ++unavailablePagesSize_;
    }
    return block;
  }

  void Release(MemoryBlockType* m, const char* file, unsigned int line) {
    MemoryWithPage* with_page = reinterpret_cast<MemoryWithPage*>(m);
    Page* page = with_page->parentPage;
    // The page was full until now, so it sits in the full ring and has to change rings.
    if (page->availableStackSize == 0) {
      page->availableStack[page->availableStackSize++] = with_page;
      --unavailablePagesSize_;
      if (unavailablePagesSize_ > 0 && page == unavailablePages_) unavailablePages_ = page->next;
      Unlink(page);
      if (unavailablePagesSize_ == 0) unavailablePages_ = nullptr;
      LinkAtEnd(page, availablePages_);
      ++availablePagesSize_;
      return;
    }
    page->availableStack[page->availableStackSize++] = with_page;
    // The count includes partly used pages. With four available pages a wholly free one is given
    // back, leaving three; with three it stays, which spares repeated page allocation when use
    // hovers around a boundary.
    if (page->availableStackSize == BlocksPerPage() && availablePagesSize_ > 3) {
      if (page == availablePages_) availablePages_ = page->next;
      Unlink(page);
      --availablePagesSize_;
      FreePage(page, file, line);
    }
  }

  // Frees every page; blocks still in use become invalid.
  void Clear(const char* file, unsigned int line) {
    FreeRing(availablePages_, availablePagesSize_, file, line);
    FreeRing(unavailablePages_, unavailablePagesSize_, file, line);
  }

 private:
  bool InitPage(Page* page, const char* file, unsigned int line) {
    int count = BlocksPerPage();
    // A block larger than the page size still gets a page, holding just that one block.
    if (count < 1) count = 1;
    page->block = static_cast<MemoryWithPage*>(
        RakNet::rakMalloc_Ex(sizeof(MemoryWithPage) * static_cast<std::size_t>(count), file, line));
    if (page->block == nullptr) return false;
    page->availableStack = static_cast<MemoryWithPage**>(
        RakNet::rakMalloc_Ex(sizeof(MemoryWithPage*) * static_cast<std::size_t>(count), file, line));
    if (page->availableStack == nullptr) {
      // Only the block array is undone here; Allocate frees the Page record itself when this
      // returns false.
      RakNet::rakFree_Ex(page->block, file, line);
      return false;
    }
    for (int i = 0; i < count; ++i) {
      page->block[i].parentPage = page;
      page->availableStack[i] = &page->block[i];
    }
    page->availableStackSize = count;
    return true;
  }
  static void Unlink(Page* page) {
    page->prev->next = page->next;
    page->next->prev = page->prev;
  }
  // Joins `page` to the ring headed by `head`, just before the head.
  static void LinkAtEnd(Page* page, Page*& head) {
    // The head is passed by reference so that the first page of an empty ring can become it.
    if (head == nullptr) {
      page->next = page->prev = page;
      head = page;
      return;
    }
    page->next = head;
    page->prev = head->prev;
    head->prev->next = page;
    head->prev = page;
  }
  static void FreePage(Page* page, const char* file, unsigned int line) {
    RakNet::rakFree_Ex(page->availableStack, file, line);
    RakNet::rakFree_Ex(page->block, file, line);
    RakNet::rakFree_Ex(page, file, line);
  }
  static void FreeRing(Page*& head, int& count, const char* file, unsigned int line) {
    Page* page = head;
    for (int i = 0; i < count; ++i) {
      // Read before FreePage, which releases the memory holding the link.
      Page* next = page->next;
      FreePage(page, file, line);
      page = next;
    }
    head = nullptr;
    count = 0;
  }

  Page* availablePages_ = nullptr;
  Page* unavailablePages_ = nullptr;
  int availablePagesSize_ = 0;
  int unavailablePagesSize_ = 0;
  int pageSize_ = 16384;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_MEMORY_POOL_H_
