# The polynomial fill of missing numbers, a step that runs in PyRunner's process (pyrunner.cpp):
# its code is this file, and the names of the columns to fill come as data, never as code.
import pandas as pd


def fill_polynomial(df, names):
    for name in names:
        if pd.api.types.is_numeric_dtype(df[name]) and not pd.api.types.is_bool_dtype(df[name]):
            if df[name].notna().sum() > 2:
                df[name] = df[name].astype('float64').interpolate(method='polynomial', order=2)
    return df
