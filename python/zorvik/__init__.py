"""zorvik: Bayesian modelling and forecasting."""

from . import _zorvik
from ._zorvik import *  # noqa: F401,F403

__all__ = list(getattr(_zorvik, "__all__", []))
__version__ = getattr(_zorvik, "__version__", "0.13.0")
