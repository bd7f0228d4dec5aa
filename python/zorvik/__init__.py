# zorvik: Bayesian modelling and forecasting. The package is the native module's face: it re-exports
# every registered name, in registration order, and takes the module's docstring.
from . import _zorvik
from ._zorvik import *  # noqa: F401,F403

__all__ = _zorvik.__all__
__doc__ = _zorvik.__doc__
