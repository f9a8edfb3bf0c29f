// Records for the boot loader, fixed at build time: the kernel header, the
// content of the exam-mode area and the userland header. Nothing in the
// firmware reads them; the linker script places each at its image offset.
//
// Every record is constinit: a record that needed a constructor at run time
// would fail to compile instead of silently staying zero (start runs no
// constructors).
#include <stddef.h>
#include <stdint.h>

namespace {

// The fields are read by the boot loader, in the image, not by code: clang
// would call most of them unused.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-private-field"
#endif

class KernelHeader {
public:
    constexpr KernelHeader()
        : m_header(Magic)
        , m_version{"0.0.0"}
        , m_patchLevel{"plim"}
        , m_footer(Magic) {}
    const char *version() const { return m_version; }
    const char *patchLevel() const { return m_patchLevel; }

private:
    static constexpr uint32_t Magic = 0xDEC00DF0;
    uint32_t m_header;
    const char m_version[8];
    const char m_patchLevel[8];
    uint32_t m_footer;
};

static_assert(sizeof(KernelHeader) == 24);
static_assert(alignof(KernelHeader) == 4);

class UserlandHeader {
public:
    constexpr UserlandHeader()
        : m_header(Magic)
        , m_expectedEpsilonVersion{"0.0.1"}
        , m_storageAddressRAM(0x20000AE8)
        , m_storageSizeRAM(60000)
        , m_externalAppsFlashStart(0xFFFFFFFF)
        , m_externalAppsFlashEnd(0xFFFFFFFF)
        , m_externalAppsRAMStart(0xFFFFFFFF)
        , m_externalAppsRAMEnd(0xFFFFFFFF)
        , m_footer(Magic)
        , m_omegaMagicHeader(OmegaMagic)
        , m_omegaVersion{"0.0.2"}
        , m_username{"Kestrop"}
        , m_omegaMagicFooter(OmegaMagic)
        , m_upsilonMagicHeader(UpsilonMagic)
        , m_UpsilonVersion{"0.0.3"}
        , m_osType(OSType)
        , m_upsilonMagicFooter(UpsilonMagic) {}
    const char *omegaVersion() const { return m_omegaVersion; }
    const char *upsilonVersion() const { return m_UpsilonVersion; }
    // Volatile: a read always goes to the record in the image, never to the
    // value known when the firmware was built.
    const volatile char *username() const volatile { return m_username; }
    const void *storage_address() const {
        return reinterpret_cast<const void *>(static_cast<uintptr_t>(m_storageAddressRAM));
    }

private:
    static constexpr uint32_t Magic = 0xDEC0EDFE;
    static constexpr uint32_t OmegaMagic = 0xEFBEADDE;
    static constexpr uint32_t UpsilonMagic = 0x55707369;
    static constexpr uint32_t OSType = 0x79827178;

    uint32_t m_header;
    const char m_expectedEpsilonVersion[8];
    // A fixed RAM area announced to the boot loader; not staticStorageArea.
    uint32_t m_storageAddressRAM;
    uint32_t m_storageSizeRAM;
    uint32_t m_externalAppsFlashStart;
    uint32_t m_externalAppsFlashEnd;
    uint32_t m_externalAppsRAMStart;
    uint32_t m_externalAppsRAMEnd;
    uint32_t m_footer;
    uint32_t m_omegaMagicHeader;
    const char m_omegaVersion[16];
    volatile const char m_username[16];
    uint32_t m_omegaMagicFooter;
    uint32_t m_upsilonMagicHeader;
    const char m_UpsilonVersion[16];
    uint32_t m_osType;
    uint32_t m_upsilonMagicFooter;
};

static_assert(sizeof(UserlandHeader) == 108);
static_assert(alignof(UserlandHeader) == 4);

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Kept although nothing refers to them: `used` here, KEEP in the linker script.
[[gnu::section(".kernel_header"), gnu::used]] constinit const KernelHeader k_kernelHeader;
[[gnu::section(".userland_header"), gnu::used]] constinit const UserlandHeader k_userlandHeader;

// The value is also carried in .rodata as one 32-bit word.
[[gnu::used]] constexpr int ExamModeBufferSize = 4096;

} // namespace

#define FF4 '\xFF', '\xFF', '\xFF', '\xFF'
#define FF16 FF4, FF4, FF4, FF4
#define FF64 FF16, FF16, FF16, FF16
#define FF256 FF64, FF64, FF64, FF64
#define FF1024 FF256, FF256, FF256, FF256

// The first half of the exam-mode area: all 0xFF. The second half holds no
// object and is zero fill of the linker script.
[[gnu::section(".exam_mode_buffer"), gnu::used]] constinit char ones[ExamModeBufferSize] = {
    FF1024, FF1024, FF1024, FF1024};

#undef FF1024
#undef FF256
#undef FF64
#undef FF16
#undef FF4

uint32_t staticStorageArea;
