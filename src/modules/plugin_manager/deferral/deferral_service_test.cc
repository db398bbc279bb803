// The engine bound to the module's own look-ups, stop and start: what a
// runtime that cannot be asked does to a parked change.
#include "modules/plugin_manager/deferral/deferral_service.h"

#include <gtest/gtest.h>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "modules/plugin_manager/testing/testing_control.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using testing_control::Fail;
using testing_control::NotRunning;
using testing_control::Ok;
using testing_control::ScriptedControl;

// Fixture that puts the real upgrader, installer, repository check and control client around the
// service and scripts only the runtime's replies. The service is handed these objects by
// dereferenced pointer, plus the address of reconcile_mu_ and a callback that captures the
// fixture. It is therefore declared last, so that it is destroyed before what it was given.
class DeferralServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    scripted_ = std::make_unique<ScriptedControl>(*bus_);
    control_ = std::make_unique<plugincontrol::ControlClient>(bus_, "plugin_manager");
    UpgraderOptions up;
    up.control = control_.get();
    up.plugin_dir = dir_.path().string();
    upgrader_ = std::make_unique<Upgrader>(std::move(up));
    InstallerOptions in;
    in.plugin_dir = dir_.path().string();
    installer_ = std::make_unique<PackageInstaller>(std::move(in));
    RepositoryCheckOptions rc;
    rc.control = control_.get();
    rc.plugin_dir = dir_.path().string();
    repository_ = std::make_unique<RepositoryCheck>(std::move(rc));
    DeferralServiceOptions o;
    o.bus = bus_;
    o.plugin_dir = dir_.path().string();
    o.reconcile_mu = &reconcile_mu_;
    // Records each forgotten plugin, so a test can tell a removal that was completed from one that
    // merely left the engine.
    o.forget_delisted = [this](const std::string& p) { forgotten_.push_back(p); };
    service_ = std::make_unique<DeferralService>(std::move(o));
    // Bind dereferences all four collaborators, so they must be built before this point.
    service_->Bind(*control_, *upgrader_, *installer_, *repository_);
    // Both status commands are answered with success, which leaves the look-ups as the only
    // replies that fail.
    scripted_->On("set_pending_upgrade", {Ok("ok")});
    scripted_->On("clear_pending_upgrade", {Ok("ok")});
  }
  void TearDown() override {
    // The service goes first, while the bus it was given is still open.
    service_.reset();
    (void)bus_->Close();
  }

  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  testsupport::TempDir dir_{"kelmoria-deferral-service"};
  std::unique_ptr<ScriptedControl> scripted_;
  std::unique_ptr<plugincontrol::ControlClient> control_;
  std::unique_ptr<Upgrader> upgrader_;
  std::unique_ptr<PackageInstaller> installer_;
  std::unique_ptr<RepositoryCheck> repository_;
  core::Mutex reconcile_mu_;
  std::vector<std::string> forgotten_;
  std::unique_ptr<DeferralService> service_;
};

TEST_F(DeferralServiceTest, AFailedLookUpNeverCallsAParkedRemovalDone) {
  DeferralEngine& engine = service_->engine();
  // The blocker is given directly, so parking needs no look-up. Its cap of 900 s is far longer
  // than the test runs, so an expired deadline cannot be what ends the removal.
  engine.DeferDelistedStopWithBlocker("p", {"q", "job", "copying", 900s, false});

  // The runtime does not answer: the removal stays parked, p is not forgotten.
  scripted_->On("get_plugin_instance_id", {Fail("operation timed out")});
  scripted_->On("get_running_plugins", {Fail("operation timed out")});
  // The roster is empty. With p on it, the removal would be withdrawn instead of checked against
  // the runtime.
  engine.SweepDeferrals({});
  EXPECT_TRUE(engine.Find("p"));
  EXPECT_TRUE(forgotten_.empty());

  // The runtime says p has no instance: the removal is done.
  scripted_->On("get_plugin_instance_id", {NotRunning()});
  // Only the instance look-up was given a new answer, and that is enough to settle the removal.
  engine.SweepDeferrals({});
  EXPECT_FALSE(engine.Find("p"));
  EXPECT_EQ(forgotten_, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
