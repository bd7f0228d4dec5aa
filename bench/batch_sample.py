"""Batch sampling from Python: datasets per second for 1,000 datasets of a small model (a normal mean and
scale, 50 observations each), one NUTS chain of 300 warm-up iterations and 300 draws per dataset, sampled in
one call. `CompiledModel.sample_batch` runs on one worker, on two, on four and on every processor; `batch_sample`
(compile and bind per pair, one worker per processor) runs once too. The time covers the whole call:
binding, sampling and wrapping the results. Parallel efficiency is the speed-up over one worker divided by
the number of workers; the cores the process kept busy (CPU time over wall time) show whether other load on
the machine held the workers back. The best of three runs is reported.

Run: .venv/bin/python bench/batch_sample.py [datasets]
"""

import os
import resource
import sys
import time

import numpy as np

import zorvik

SETTINGS = dict(chains=1, draws=300, warmup=300, seed=3, show_progress=False)


def model_and_data(n_datasets):
    b = zorvik.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 10.0)
    sigma = b.half_normal_prior("sigma", 5.0)
    b.normal_likelihood("obs", mu, sigma, "y")
    rng = np.random.default_rng(0)
    datasets = [{"y": rng.normal(rng.normal(0.0, 3.0), 1.0 + rng.uniform(), 50)} for _ in range(n_datasets)]
    return b, datasets


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best_of_three(call):
    """Wall seconds of the fastest of three calls, the cores it kept busy, and its result."""
    best, busy, result = float("inf"), 0.0, None
    for _ in range(3):
        cpu, start = cpu_seconds(), time.perf_counter()
        result = call()
        wall = time.perf_counter() - start
        if wall < best:
            best, busy = wall, (cpu_seconds() - cpu) / wall
    return best, busy, result


def main():
    n_datasets = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    workers = os.cpu_count() or 1
    builder, datasets = model_and_data(n_datasets)
    model = builder.compile()
    spec = builder.build()

    one = None
    for threads in sorted({1, min(2, workers), min(4, workers), workers}):
        seconds, busy, fit = best_of_three(lambda: model.sample_batch(datasets, threads=threads, **SETTINGS))
        assert len(fit) == n_datasets and not fit.errors
        rate = n_datasets / seconds
        one = one or rate
        print(f"CompiledModel.sample_batch  {threads:3d} worker(s)  {seconds * 1e3:9.1f} ms  "
              f"{rate:9.0f} datasets/s  {busy:5.2f} cores busy  "
              f"parallel efficiency {100.0 * rate / one / threads:5.1f}%")

    pairs = [(spec, data) for data in datasets]
    seconds, busy, results = best_of_three(lambda: zorvik.batch_sample(pairs, **SETTINGS))
    assert len(results) == n_datasets
    print(f"batch_sample                {workers:3d} worker(s)  {seconds * 1e3:9.1f} ms  "
          f"{n_datasets / seconds:9.0f} datasets/s  {busy:5.2f} cores busy")


if __name__ == "__main__":
    main()
