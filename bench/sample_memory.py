"""Peak memory of a large fit: 4 chains x 1,000 draws x 10,000 coordinates.

Each case runs in a fresh process, since the peak resident size (getrusage ru_maxrss) only ever grows. It
prints the peak after compiling (the interpreter, NumPy and the module), after `sample` returns, and after
`get_samples_2d`, whose arrays are new (10,000 arrays of 4 x 1,000 values, 320 MB in all). The draws alone
are 4 x 1,000 x 10,000 doubles = 320 MB; with a transformed coordinate the fit also keeps the unconstrained
draws, another 320 MB.

    python bench/sample_memory.py [--warmup N]
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import zorvik

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

case, warmup = sys.argv[1], int(sys.argv[2])
b = zorvik.ModelBuilder()
if case == "identity":
    b.vector_normal_prior("v", 10_000)
else:
    b.vector_normal_prior("v", 9_999)
    b.half_normal_prior("s", 1.0)
spec = b.build()
out = {"compiled": peak_mb()}
started = time.perf_counter()
fit = zorvik.sample(spec, chains=4, draws=1_000, warmup=warmup, seed=1, show_progress=False)
out["seconds"] = time.perf_counter() - started
out["sampled"] = peak_mb()
arrays = fit.get_samples_2d()
assert len(arrays) == 10_000 and arrays["v[0]"].shape == (4, 1_000)
out["arrays"] = peak_mb()
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    print(f"peak resident size (MB), 4 chains x 1,000 draws x 10,000 coordinates, warm-up {args.warmup}")
    print(f"{'case':<12}{'after compile':>15}{'after sample':>15}{'after arrays':>15}{'sample (s)':>12}")
    for case, label in (("identity", "identity"), ("transformed", "one log")):
        done = subprocess.run([sys.executable, "-c", CHILD, case, str(args.warmup)], capture_output=True, text=True,
                              check=True)
        r = json.loads(done.stdout)
        print(f"{label:<12}{r['compiled']:>15.0f}{r['sampled']:>15.0f}{r['arrays']:>15.0f}{r['seconds']:>12.1f}")


if __name__ == "__main__":
    main()
