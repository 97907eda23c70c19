// glibc's loader applies a packed table of relative relocations only to a program that names
// the version tag "GLIBC_ABI_DT_RELR" among what it needs from libc; without it the program
// does not start. GNU ld adds that need along with the table; lld 14 packs the table but does
// not, so the program asks for it here: a pointer to the tag's own symbol, which libc defines
// in that version, brings it into the program's version needs.
extern "C" char glibc_abi_dt_relr;
__asm__(".symver glibc_abi_dt_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
// Kept by the compiler and by the linker's removal of unreferenced sections alike.
[[gnu::used, gnu::retain]] static const void* const glibc_abi_dt_relr_need = &glibc_abi_dt_relr;
