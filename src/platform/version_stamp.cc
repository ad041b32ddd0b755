// The installer's FileVersion, kept in a section of its own so that a built executable can
// be restamped (objcopy --update-section) without rebuilding. The section has a fixed size.
// The running program reads its own stamp from memory (version_resource.cc), so it is extern.
extern "C" {
__attribute__((section(".zmb_version"), used)) extern const char zembrant_version_stamp[64] =
    "FileVersion=" ZEMBRANT_FILE_VERSION;
}

#ifdef ZB_PORTABLE_BUILD
// Tells the build that ships from the development build, which needs what only the
// developer's system has; zembrant-publish check looks for it.
extern "C" {
__attribute__((section(".zmb_portable"), used)) const char zembrant_portable_build[] =
    "built by scripts/build-portable";
}
#endif
