// The reader emulator lives in this folder.
namespace zkic::emu {}
