// What the emulated flash cards (AT45D041, SSF1101) share: busy on demand. A test or a control
// channel tells the card to be busy; while it is, its writes are answered kStatusBusy (0x94)
// and change nothing, as a chip still programming an earlier page refuses the next one.
#pragma once

namespace zkic::emu {

class BusyOnDemand {
  public:
    // The next `writes` write requests (the SSF1101: its data frames) are answered kStatusBusy.
    virtual void set_busy(unsigned writes) = 0;
    // How many of them are left.
    virtual unsigned busy() const = 0;

  protected:
    ~BusyOnDemand() = default;
};

}  // namespace zkic::emu
