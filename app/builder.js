// Entry module of the studio page.
export {};
