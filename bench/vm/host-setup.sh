# shellcheck shell=bash
# The host side that bench/vm-compare.sh and bench/vm-enforce.sh share:
# sourced after `set -euo pipefail` and lab/host.sh, with $repo (the source
# tree), $kname (the kernel for kernels.sh), $out (the output directory) and
# die set. vm_bench_setup installs the lab's packages, loads the
# kernel's environment ($env, its variables), empties $out and makes it
# absolute, names the guest's root $root in it and builds quorvane.ko for the
# kernel in $out/module.
: "${repo:?the sourcing script sets it}" "${kname:?the sourcing script sets it}" "${out:?the sourcing script sets it}"

vm_bench_setup() {
	qv_install_packages || die "installing the lab's packages failed"
	env=$(qv_kernel_env "$kname") || die "kernels.sh $kname failed"
	qv_env_load "$env" || die "bad environment $env"

	rm -rf "$out"
	mkdir -p "$out"
	out=$(cd "$out" && pwd) # the module's build needs it absolute
	# shellcheck disable=SC2034 # the sourcing script boots it
	root=$out/root

	echo "== quorvane.ko for $REL"
	qv_module_build "$out/module" "$out/module.log" MODULE_SRC="$repo/module" || { tail -n 30 "$out/module.log"; die "module build failed"; }
}
