// English texts of this data folder's vault: keys that can't be read, and keys an older version
// left.
import type { Catalog } from '../types';

const vault: Catalog['vault'] = {
  leftTitle: 'An older version left keys in the keyring',
  leftBody:
    "An older version of Vortell, run after this one was installed, saved these keys outside this folder's vault. This folder keeps using its own keys and uses none of these until you take them.",
  take: 'Use them in this folder',
  takeTitle: "Use the older version's keys?",
  takeBody: "Each one replaces this folder's key for the same thing, if it has one. The older items are then deleted from the keyring.",
  taken: "The older version's keys are now this folder's.",
  drop: 'Delete them',
  dropTitle: "Delete the older version's keys?",
  dropBody: "They are deleted from the keyring; this folder's own keys stay as they are.",
  dropped: "The older version's keys were deleted.",
  failed: "That didn't work",
};

export default vault;
