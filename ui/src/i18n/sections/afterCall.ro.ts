// Textele în română ale procesării de după apel și ale memoriei apelantului (limba de referință).
const afterCall = {
  // Sub comutatorul „Ține minte apelurile recente ale apelantului” din editorul agentului.
  memoryForgeable:
    'Numărul apelantului poate fi falsificat: agentul folosește aceste informații ca să ajute, dar nu le dezvăluie apelantului înainte ca el să le spună.',
};

export default afterCall;
