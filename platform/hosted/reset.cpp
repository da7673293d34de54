// Putting the whole hosted kernel back to its boot state.
#include "hosted.h"

namespace hosted {

static std::vector<void (*)()> &reset_hooks()
{
	static std::vector<void (*)()> hooks;
	return hooks;
}

ResetHook::ResetHook(void (*fn)()) { reset_hooks().push_back(fn); }

void reset()
{
	if (module_loaded())
		unload_module();
	for (auto fn : reset_hooks())
		fn();
}

} // namespace hosted
